// Markdown to DOM nodes, for reports and explanations: headings, paragraphs, lists, fenced
// code, quotes, and inline bold, italics, code and links. Every piece of text becomes a text
// node, so nothing in the Markdown can inject markup or run a script.

const SAFE_LINK = /^(https?:|mailto:)/i;

function inline(text) {
  const out = [];
  // `code`, **bold**, *italic* or _italic_, [label](address)
  const pattern = /(`[^`]+`)|(\*\*[^*]+\*\*)|(\*[^*\s][^*]*\*|_[^_\s][^_]*_)|(\[[^\]]+\]\([^)\s]+\))/g;
  let last = 0;
  for (const m of text.matchAll(pattern)) {
    if (m.index > last) out.push(document.createTextNode(text.slice(last, m.index)));
    const token = m[0];
    let node;
    if (m[1]) {
      node = document.createElement('code');
      node.textContent = token.slice(1, -1);
    } else if (m[2]) {
      node = document.createElement('strong');
      node.append(...inline(token.slice(2, -2)));
    } else if (m[3]) {
      node = document.createElement('em');
      node.append(...inline(token.slice(1, -1)));
    } else {
      const cut = token.indexOf('](');
      const label = token.slice(1, cut);
      const href = token.slice(cut + 2, -1);
      if (SAFE_LINK.test(href)) {
        node = document.createElement('a');
        node.href = href;
        node.rel = 'noopener noreferrer';
        node.target = '_blank';
        node.textContent = label;
      } else {
        node = document.createTextNode(label);
      }
    }
    out.push(node);
    last = m.index + token.length;
  }
  if (last < text.length) out.push(document.createTextNode(text.slice(last)));
  return out;
}

// Lines of one paragraph, single line breaks kept.
function paragraph(lines, tag = 'p') {
  const node = document.createElement(tag);
  lines.forEach((line, i) => {
    if (i > 0) node.append(document.createElement('br'));
    node.append(...inline(line));
  });
  return node;
}

export function renderMarkdown(text) {
  const fragment = document.createDocumentFragment();
  const lines = String(text ?? '').replace(/\r\n?/g, '\n').split('\n');
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (!line.trim()) {
      i += 1;
      continue;
    }
    const fence = line.match(/^\s*(```|~~~)/);
    if (fence) {
      const body = [];
      i += 1;
      while (i < lines.length && !lines[i].trim().startsWith(fence[1])) body.push(lines[i++]);
      i += 1;
      const pre = document.createElement('pre');
      const code = document.createElement('code');
      code.textContent = body.join('\n');
      pre.append(code);
      fragment.append(pre);
      continue;
    }
    const heading = line.match(/^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$/);
    if (heading) {
      // Report headings start below the page's own.
      const level = Math.min(6, heading[1].length + 2);
      const h = document.createElement(`h${level}`);
      h.append(...inline(heading[2]));
      fragment.append(h);
      i += 1;
      continue;
    }
    const bullet = /^\s*[-*+]\s+(.*)$/;
    const numbered = /^\s*\d+[.)]\s+(.*)$/;
    if (bullet.test(line) || numbered.test(line)) {
      const ordered = !bullet.test(line);
      const pattern = ordered ? numbered : bullet;
      const list = document.createElement(ordered ? 'ol' : 'ul');
      while (i < lines.length && pattern.test(lines[i])) {
        const item = document.createElement('li');
        item.append(...inline(lines[i].match(pattern)[1]));
        list.append(item);
        i += 1;
      }
      fragment.append(list);
      continue;
    }
    if (/^\s*>/.test(line)) {
      const quoted = [];
      while (i < lines.length && /^\s*>/.test(lines[i])) quoted.push(lines[i++].replace(/^\s*>\s?/, ''));
      fragment.append(paragraph(quoted, 'blockquote'));
      continue;
    }
    if (/^\s*([-*_])(\s*\1){2,}\s*$/.test(line)) {
      fragment.append(document.createElement('hr'));
      i += 1;
      continue;
    }
    const block = [];
    while (i < lines.length && lines[i].trim() && !/^\s*(```|~~~|#{1,6}\s|[-*+]\s|\d+[.)]\s|>)/.test(lines[i])) {
      block.push(lines[i++]);
    }
    if (block.length === 0) block.push(lines[i++]);
    fragment.append(paragraph(block));
  }
  return fragment;
}
