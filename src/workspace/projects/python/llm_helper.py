"""One chat-completion call to the Mistral AI API for a project script, with Orbelo's guard
prompt first, and its token usage written for the parent to report.

Available only to scripts granted LLM access: the key comes in ORBELO_LLM_MISTRAL_API."""

import json
import os
import urllib.error
import urllib.request

DEFAULT_MODEL = "mistral-small-2603"
DEFAULT_BASE_URL = "https://api.mistral.ai"
CHAT_PATH = "/v1/chat/completions"

GUARD_PROMPT = (
    "Tu rédiges du contenu STRICTEMENT à partir des données fournies dans le message utilisateur. "
    "Si ces données sont vides, manifestement insuffisantes, ou ressemblent à un exemple/gabarit de "
    "démonstration, tu dois le dire explicitement (par exemple : \"Aucune information exploitable n'a "
    "été fournie.\") au lieu de rédiger un texte plausible mais inventé. Ne comble jamais un manque "
    "d'information par une supposition présentée comme un fait."
)

__all__ = ["call_llm", "LLMUnavailableError", "GUARD_PROMPT"]


class LLMUnavailableError(RuntimeError):
    """The model could not answer; the text says why, in French."""


def _count(usage, key):
    try:
        return int(usage.get(key) or 0)
    except (TypeError, ValueError):
        return 0


def _report_usage(model, usage):
    path = os.environ.get("ORBELO_LLM_USAGE_FILE")
    if not path or not isinstance(usage, dict):
        return
    line = {"model": model, "prompt_tokens": _count(usage, "prompt_tokens"),
            "completion_tokens": _count(usage, "completion_tokens"),
            "total_tokens": _count(usage, "total_tokens")}
    try:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(line) + "\n")
    except OSError:
        pass


def call_llm(prompt, system=None, model=DEFAULT_MODEL, temperature=0.3, timeout=30):
    key = os.environ.get("ORBELO_LLM_MISTRAL_API", "")
    if not key:
        raise LLMUnavailableError("clé Mistral non fournie par Orbelo (llm_access requis)")
    system_text = GUARD_PROMPT + ("\n\n" + system if system else "")
    body = json.dumps({
        "model": model,
        "messages": [{"role": "system", "content": system_text}, {"role": "user", "content": prompt}],
        "temperature": temperature,
    }).encode("utf-8")
    base = (os.environ.get("ORBELO_MISTRAL_BASE_URL") or DEFAULT_BASE_URL).rstrip("/")
    request = urllib.request.Request(
        base + CHAT_PATH, data=body, method="POST",
        headers={"Authorization": "Bearer " + key, "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            raw = response.read()
    except urllib.error.HTTPError as e:
        raise LLMUnavailableError("erreur API Mistral (HTTP %d)" % e.code) from None
    except urllib.error.URLError as e:
        raise LLMUnavailableError("réseau injoignable (%s)" % (e.reason,)) from None
    except (OSError, ValueError) as e:
        raise LLMUnavailableError("réseau injoignable (%s)" % (e,)) from None
    try:
        data = json.loads(raw)
        text = data["choices"][0]["message"]["content"]
        if not isinstance(text, str):
            raise TypeError("content")
    except (ValueError, KeyError, IndexError, TypeError):
        raise LLMUnavailableError("réponse Mistral inattendue") from None
    _report_usage(model, data.get("usage") if isinstance(data, dict) else None)
    return text.strip()
