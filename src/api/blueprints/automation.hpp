#pragma once
// The automation route group: the automations page, the JSON API to list, create, change,
// delete and run automations and read their runs, the webhook address, and the webhook
// receiver that outside services call with a signed body.
#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "workspace/automations/automation_store.hpp"

namespace orbelo::api {

class App;

// The JSON bodies of the group, read leniently (anything but an object counts as an empty object)
// and checked field by field in this order; a refusal is invalid_input with its French text.

// POST /api/automation/automations: a name (trimmed, 200 characters at most, no control
// character), the id of a project that exists (else not_found "Projet introuvable", before the
// fields after it are looked at), inputs (anything false for none, else an object), a trigger as
// normalize_trigger takes it, `enabled` and `hosted` by their truth, and a secret when one is given
// (trimmed; blank for none).
Result<automations::NewAutomation> parse_new_automation(const Json& body,
                                                        const std::function<bool(const std::string&)>& project_exists);
// PATCH /api/automation/automations/<id>: the fields the body names, each checked as on creation;
// a blank secret is kept blank (it asks for a fresh one when the automation is a webhook).
Result<automations::AutomationUpdate> parse_automation_update(const Json& body);

void register_automation_routes(App& app);

}  // namespace orbelo::api
