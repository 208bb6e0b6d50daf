// A small Markdown renderer for what the model writes: headings, paragraphs, emphasis, inline
// code, links, lists (nested by indentation), tables, fenced code, quotes, rules and the
// <details>/<summary> folds of a long diff. It builds DOM nodes and puts every piece of the
// source in as text: no HTML of the source is ever parsed, so nothing in it can run.

const FENCE = /^\s{0,3}(`{3,}|~{3,})\s*([\w+#.-]*)\s*$/;
const HEADING = /^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$/;
const RULE = /^\s{0,3}([-*_])(\s*\1){2,}\s*$/;
const LIST_ITEM = /^(\s*)([-*+]|\d{1,9}[.)])\s+(.*)$/;
const QUOTE = /^\s{0,3}>\s?(.*)$/;
const TABLE_RULE = /^\s*\|?\s*:?-{1,}:?\s*(\|\s*:?-{1,}:?\s*)*\|?\s*$/;
const SAFE_LINK = /^(https?:|mailto:)/i;

function node(tag, attrs, children) {
  const n = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) n.setAttribute(k, v);
  for (const c of children || []) n.append(c);
  return n;
}

// ---- inline

const PUNCTUATION = /[!-/:-@[-`{-~]/;

// The destination of a link or image whose "](" ends at `at`, read as CommonMark reads it:
// between < and >, or a run without spaces or controls in which parentheses are balanced (a
// backslash escapes one), then an optional title and the closing ")". Its address and where
// the link ends, or null.
function destination(text, at) {
  let i = at;
  const spaces = () => { while (i < text.length && /[ \t]/.test(text[i])) i += 1; };
  spaces();
  let url = '';
  if (text[i] === '<') {
    i += 1;
    for (; i < text.length && text[i] !== '>'; i += 1) {
      if (text[i] === '<' || text[i] === '\n') return null;
      if (text[i] === '\\' && PUNCTUATION.test(text[i + 1] || '')) i += 1;
      url += text[i];
    }
    if (text[i] !== '>') return null;
    i += 1;
  } else {
    let depth = 0;
    for (; i < text.length; i += 1) {
      const c = text[i];
      if (c <= ' ' || c === '\x7f') break;
      if (c === '\\' && PUNCTUATION.test(text[i + 1] || '')) { url += text[i + 1]; i += 1; continue; }
      if (c === '(') depth += 1;
      else if (c === ')') { if (!depth) break; depth -= 1; }
      url += c;
    }
    if (depth || !url) return null;
  }
  const end = i;
  spaces();
  const close = { '"': '"', "'": "'", '(': ')' }[text[i]];
  if (close && i > end) {
    const titleEnd = text.indexOf(close, i + 1);
    if (titleEnd < 0) return null;
    i = titleEnd + 1;
    spaces();
  }
  if (text[i] !== ')') return null;
  return { url, end: i + 1 };
}

// A rule finding the first link ("[text](address)") or image ("![text](address)") of a text,
// as a regular expression's match would give it: [whole, text, address] at its index.
function linkRule(image) {
  const start = image ? /!\[([^\]\n]*)\]\(/g : /\[([^\]\n]+)\]\(/g;
  return {
    exec(text) {
      start.lastIndex = 0;
      for (let m; (m = start.exec(text));) {
        const d = destination(text, m.index + m[0].length);
        if (!d) { start.lastIndex = m.index + 1; continue; }
        const found = [text.slice(m.index, d.end), m[1], d.url];
        found.index = m.index;
        return found;
      }
      return null;
    },
  };
}

const INLINE = [
  { re: /`([^`\n]+)`/, make: (m) => node('code', {}, [m[1]]) },
  { re: /\*\*(?=\S)([\s\S]+?)\*\*/, make: (m) => node('strong', {}, inline(m[1])) },
  { re: /__(?=\S)([\s\S]+?)__(?!\w)/, make: (m) => node('strong', {}, inline(m[1])) },
  { re: /~~(?=\S)([\s\S]+?)~~/, make: (m) => node('del', {}, inline(m[1])) },
  { re: /\*(?=[^\s*])([^*\n]+?)\*/, make: (m) => node('em', {}, inline(m[1])) },
  { re: /(?<![\w])_(?=[^\s_])([^_\n]+?)_(?!\w)/, make: (m) => node('em', {}, inline(m[1])) },
  // An image is shown as a link to it (nothing is fetched), named by its description.
  {
    re: linkRule(true),
    make: (m) => (SAFE_LINK.test(m[2])
      ? node('a', { href: m[2], target: '_blank', rel: 'noopener noreferrer' }, [m[1] || m[2]])
      : document.createTextNode(m[1])),
  },
  {
    re: linkRule(false),
    make: (m) => (SAFE_LINK.test(m[2])
      ? node('a', { href: m[2], target: '_blank', rel: 'noopener noreferrer' }, inline(m[1]))
      : document.createTextNode(m[0])),
  },
  { re: /\\([\\`*_{}[\]()#+\-.!|~>])/, make: (m) => document.createTextNode(m[1]) },
];

// The nodes of one line or paragraph of inline Markdown.
export function inline(text) {
  const out = [];
  let rest = String(text);
  while (rest) {
    let best = null;
    for (const rule of INLINE) {
      const m = rule.re.exec(rest);
      if (m && (!best || m.index < best.m.index)) best = { m, rule };
    }
    if (!best) { out.push(document.createTextNode(rest)); break; }
    if (best.m.index > 0) out.push(document.createTextNode(rest.slice(0, best.m.index)));
    out.push(best.rule.make(best.m));
    rest = rest.slice(best.m.index + best.m[0].length);
  }
  return out;
}

// Inline text whose line breaks stay line breaks.
function lines(text) {
  const out = [];
  String(text).split('\n').forEach((line, i) => {
    if (i) out.push(document.createElement('br'));
    out.push(...inline(line));
  });
  return out;
}

// ---- blocks

function splitRow(line) {
  let s = line.trim();
  if (s.startsWith('|')) s = s.slice(1);
  if (s.endsWith('|') && !s.endsWith('\\|')) s = s.slice(0, -1);
  const cells = [];
  let cell = '';
  for (let i = 0; i < s.length; i += 1) {
    if (s[i] === '\\' && s[i + 1] === '|') { cell += '|'; i += 1; continue; }
    if (s[i] === '|') { cells.push(cell.trim()); cell = ''; continue; }
    cell += s[i];
  }
  cells.push(cell.trim());
  return cells;
}

function alignments(rule) {
  return splitRow(rule).map((c) => {
    const left = c.startsWith(':'), right = c.endsWith(':');
    return left && right ? 'center' : right ? 'right' : left ? 'left' : '';
  });
}

function table(header, rule, rows) {
  const align = alignments(rule);
  const cell = (tag, text, i) => node(tag, align[i] ? { style: `text-align:${align[i]}` } : {}, inline(text));
  const head = splitRow(header);
  return node('div', { class: 'md-table' }, [node('table', {}, [
    node('thead', {}, [node('tr', {}, head.map((c, i) => cell('th', c, i)))]),
    node('tbody', {}, rows.map((r) => {
      const cells = splitRow(r);
      while (cells.length < head.length) cells.push('');
      return node('tr', {}, cells.slice(0, head.length).map((c, i) => cell('td', c, i)));
    })),
  ])]);
}

// A list from its lines; deeper-indented items make nested lists.
function list(items) {
  const roots = [];
  const stack = [];  // {indent, list, ordered, li}
  const make = (ordered, start) => node(ordered ? 'ol' : 'ul', ordered && start !== 1 ? { start: String(start) } : {});
  for (const it of items) {
    const ordered = /\d/.test(it.marker);
    while (stack.length && it.indent < stack[stack.length - 1].indent) stack.pop();
    let top = stack[stack.length - 1];
    if (top && it.indent > top.indent && top.li) {
      const nested = make(ordered, parseInt(it.marker, 10) || 1);
      top.li.append(nested);
      top = { indent: it.indent, list: nested, ordered, li: null };
      stack.push(top);
    } else if (!top || top.ordered !== ordered) {
      const fresh = make(ordered, parseInt(it.marker, 10) || 1);
      if (top) stack.pop();
      const parent = stack[stack.length - 1];
      if (parent && parent.li) parent.li.append(fresh); else roots.push(fresh);
      top = { indent: it.indent, list: fresh, ordered, li: null };
      stack.push(top);
    }
    const li = node('li', {}, it.text.includes('\n') ? blocks(it.text) : inline(it.text));
    top.list.append(li);
    top.li = li;
  }
  return roots;
}

function parse(src, out) {
  const all = String(src).replace(/\r\n?/g, '\n').split('\n');
  let i = 0;
  let para = [];
  const flush = () => {
    if (para.length) out.push(node('p', {}, lines(para.join('\n'))));
    para = [];
  };
  while (i < all.length) {
    const line = all[i];
    let m;
    if (!line.trim()) { flush(); i += 1; continue; }
    if ((m = FENCE.exec(line))) {
      flush();
      const close = new RegExp(`^\\s{0,3}${m[1][0] === '`' ? '`' : '~'}{${m[1].length},}\\s*$`);
      const body = [];
      i += 1;
      while (i < all.length && !close.test(all[i])) { body.push(all[i]); i += 1; }
      i += 1;
      const code = node('code', m[2] ? { class: `language-${m[2]}` } : {}, [body.join('\n')]);
      out.push(node('pre', { class: 'md-code' }, [code]));
      continue;
    }
    if ((m = HEADING.exec(line))) {
      flush();
      const level = Math.min(6, m[1].length + 2);
      out.push(node(`h${level}`, { class: 'md-heading' }, inline(m[2])));
      i += 1;
      continue;
    }
    if (RULE.test(line) && !para.length) { out.push(node('hr', {})); i += 1; continue; }
    if (line.includes('|') && i + 1 < all.length && TABLE_RULE.test(all[i + 1]) && all[i + 1].includes('-')) {
      flush();
      const header = line;
      const rule = all[i + 1];
      const rows = [];
      i += 2;
      while (i < all.length && all[i].trim() && all[i].includes('|')) { rows.push(all[i]); i += 1; }
      out.push(table(header, rule, rows));
      continue;
    }
    if (QUOTE.test(line)) {
      flush();
      const body = [];
      while (i < all.length && (m = QUOTE.exec(all[i]))) { body.push(m[1]); i += 1; }
      out.push(node('blockquote', {}, blocks(body.join('\n'))));
      continue;
    }
    if ((m = LIST_ITEM.exec(line)) && (!para.length || m[1].length === 0)) {
      flush();
      const items = [];
      while (i < all.length) {
        const li = LIST_ITEM.exec(all[i]);
        if (li) {
          items.push({ indent: li[1].length, marker: li[2], text: li[3] });
          i += 1;
          continue;
        }
        // A line indented under an item continues it; a blank line then more of the list too.
        if (items.length && all[i].trim() && /^\s+/.test(all[i])) {
          items[items.length - 1].text += `\n${all[i].trim()}`;
          i += 1;
          continue;
        }
        if (!all[i].trim() && i + 1 < all.length && LIST_ITEM.exec(all[i + 1])) { i += 1; continue; }
        break;
      }
      out.push(...list(items));
      continue;
    }
    if (/^\s*<details>\s*$/i.test(line)) {
      flush();
      let depth = 1;
      const body = [];
      i += 1;
      while (i < all.length) {
        if (/^\s*<details>\s*$/i.test(all[i])) depth += 1;
        if (/^\s*<\/details>\s*$/i.test(all[i])) { depth -= 1; if (!depth) break; }
        body.push(all[i]);
        i += 1;
      }
      i += 1;
      let summary = 'Détails';
      if (body.length && (m = /^\s*<summary>(.*)<\/summary>\s*$/i.exec(body[0]))) { summary = m[1]; body.shift(); }
      out.push(node('details', {}, [node('summary', {}, inline(summary)), ...blocks(body.join('\n'))]));
      continue;
    }
    para.push(line);
    i += 1;
  }
  flush();
  return out;
}

function blocks(text) {
  return parse(text, []);
}

// The rendered Markdown of `text` as a fragment.
export function renderMarkdown(text) {
  const fragment = document.createDocumentFragment();
  fragment.append(...blocks(text || ''));
  return fragment;
}
