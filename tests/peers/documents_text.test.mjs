// No text lost on the way out of the real program: artifacts holding every C0 control character
// and words of five scripts, exported and filled into templates, read by python-docx, mammoth,
// officeparser and poppler, every XML part parsed by expat (a strict XML 1.0 parser); a Word
// template made by python-docx with a hyperlink, a tracked insertion and header and footer
// placeholders, filled and read back; uploads named in other scripts; an archive bomb refused.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import mammoth from 'mammoth';
import { parseOffice } from 'officeparser';
import { requirePrerequisite } from './prerequisite.mjs';
import { startOrbelo } from './orbelo_app.mjs';
import { pythonWithDocx, hasTool, pythonJson, run, postForm, download, PACKAGE_CHECK } from './documents_support.mjs';

const SCRIPTS = ['Été déjà', '漢字かな', 'отчёт', 'تقرير', '😀🚀'];
// "c<n>" before each control character: every one of them, tab, line feed and carriage return
// included, each between words that must all come out.
const CONTROLS = Array.from({ length: 31 }, (_, i) => `c${i + 1}${String.fromCharCode(i + 1)}`).join('') + 'fin';
const MARKERS = Array.from({ length: 31 }, (_, i) => `c${i + 1}`);
// Words the PDF writes: its text is Windows-1252, other characters show as "?".
const PDF_SCRIPTS = ['Été déjà'];

const CONTENT = [
  `# Titre ${SCRIPTS.join(' ')}`,
  '',
  `Texte ${CONTROLS} ${SCRIPTS.join(' ')}`,
  '',
  `- ${SCRIPTS[1]} ${String.fromCharCode(12)}saut`,
  '',
  '| Colonne | Valeur |',
  '|---|---|',
  `| ${SCRIPTS[2]}${String.fromCharCode(11)}celluleA | ${SCRIPTS[3]}${String.fromCharCode(27)}celluleB |`,
].join('\n');

// Every XML part parsed by expat, then the texts of every part joined.
const PART_TEXTS = String.raw`
import sys, json, zipfile, xml.parsers.expat
z = zipfile.ZipFile(sys.argv[1])
errors, texts = [], []
for n in z.namelist():
    if not (n.endswith('.xml') or n.endswith('.rels')): continue
    p = xml.parsers.expat.ParserCreate()
    p.CharacterDataHandler = lambda d: texts.append(d)
    try: p.Parse(z.read(n), True)
    except xml.parsers.expat.ExpatError as e: errors.append('%s: %s' % (n, e))
print(json.dumps({'errors': errors, 'text': ''.join(texts)}))
`;

const DOCX_TEXT = String.raw`
import sys, json, docx
d = docx.Document(sys.argv[1])
parts = [p.text for p in d.paragraphs] + [c.text for t in d.tables for r in t.rows for c in r.cells]
for s in d.sections:
    parts += [p.text for p in s.header.paragraphs] + [p.text for p in s.footer.paragraphs]
print(json.dumps({'text': '\n'.join(parts)}))
`;

async function saved(app, root, path, name) {
  const r = await download(app, path);
  assert.equal(r.status, 200, path);
  const file = join(root, name);
  writeFileSync(file, r.bytes);
  return file;
}

// What every reader reads of a Word or PowerPoint file; each reader's text, by reader.
async function readOoxml(py, file) {
  const parts = pythonJson(py, PART_TEXTS, [file]);
  assert.deepEqual(parts.errors, [], `${file}: strict XML 1.0`);
  assert.deepEqual(pythonJson(py, PACKAGE_CHECK, [file]).problems, [], file);
  const texts = { expat: parts.text };
  if (file.endsWith('.docx')) {
    texts['python-docx'] = pythonJson(py, DOCX_TEXT, [file]).text;
    texts.mammoth = (await mammoth.extractRawText({ path: file })).value;
  } else {
    const ast = await parseOffice(file);
    const walk = (n) => [n.text || '', ...(n.children || []).flatMap(walk)];
    texts.officeparser = ast.content.flatMap(walk).join('\n');
  }
  return texts;
}

function assertAll(texts, words, what) {
  for (const [reader, text] of Object.entries(texts))
    for (const w of words) assert.ok(text.includes(w), `${what}: ${reader} lacks "${w}"\n${text.slice(0, 2000)}`);
}

const TEMPLATE_MAKE = String.raw`
import sys, docx
from docx.oxml import OxmlElement
from docx.oxml.ns import qn
from docx.opc.constants import RELATIONSHIP_TYPE as RT
d = docx.Document()
p = d.add_paragraph('Voir ')
rid = d.part.relate_to('https://example.com/', RT.HYPERLINK, is_external=True)
h = OxmlElement('w:hyperlink'); h.set(qn('r:id'), rid)
r = OxmlElement('w:r'); t = OxmlElement('w:t'); t.text = 'le site'; r.append(t); h.append(r)
p._p.append(h)
p.add_run(' pour {{ nom }}, ')
ins = OxmlElement('w:ins'); ins.set(qn('w:id'), '1'); ins.set(qn('w:author'), 'Relecteur')
r = OxmlElement('w:r'); t = OxmlElement('w:t'); t.text = 'texte suivi'; r.append(t); ins.append(r)
p._p.append(ins)
p.add_run(' et {{ valeur }}.')
d.sections[0].header.paragraphs[0].text = 'En-tête de {{ societe }}'
d.sections[0].footer.paragraphs[0].text = 'Pied {{ nom }}'
d.save(sys.argv[1])
`;

const FILLED_READ = String.raw`
import sys, json, docx
from docx.oxml.ns import qn
d = docx.Document(sys.argv[1])
p = d.paragraphs[0]._p
texts = lambda path: ''.join(t.text or '' for t in p.xpath(path))
print(json.dumps({
  'all': texts('.//w:t'),
  'hyperlink': texts('./w:hyperlink//w:t'),
  'link_id': (p.xpath('./w:hyperlink')[0].get(qn('r:id')) if p.xpath('./w:hyperlink') else None),
  'inserted': texts('./w:ins//w:t'),
  'header': d.sections[0].header.paragraphs[0].text,
  'footer': d.sections[0].footer.paragraphs[0].text,
}))
`;

test('exports and fills of every control character and five scripts open in every reader', async (t) => {
  const py = pythonWithDocx();
  if (!requirePrerequisite(t, py, 'python3-docx not installed')) return;
  if (!requirePrerequisite(t, hasTool('pdftotext') && hasTool('qpdf'), 'poppler-utils or qpdf not installed')) return;
  const root = mkdtempSync(join(tmpdir(), 'orbelo-text-'));
  const app = await startOrbelo(root);
  try {
    const created = await app.call('POST', '/api/artifacts', { title: `Rapport ${SCRIPTS.join(' ')}`, content: CONTENT });
    assert.equal(created.status, 200, JSON.stringify(created.body));
    const id = created.body.artifact.id;
    const words = [...MARKERS, 'fin', 'saut', 'celluleA', 'celluleB', ...SCRIPTS];
    for (const format of ['docx', 'pptx']) {
      const file = await saved(app, root, `/api/artifacts/${id}/export/${format}`, `export.${format}`);
      assertAll(await readOoxml(py, file), words, `export ${format}`);
    }
    const pdf = await saved(app, root, `/api/artifacts/${id}/export/pdf`, 'export.pdf');
    assert.equal(run('qpdf', ['--check', pdf]).status, 0);
    const pdfText = run('pdftotext', [pdf, '-']).stdout;
    for (const w of [...MARKERS, 'fin', ...PDF_SCRIPTS]) assert.ok(pdfText.includes(w), `PDF lacks "${w}"`);
    const html = (await download(app, `/api/artifacts/${id}/export/html`)).bytes.toString('utf8');
    for (const w of words) assert.ok(html.includes(w), `HTML lacks "${w}"`);

    // Templates of each kind, filled with the same text; the preview and the filled file.
    const value = `${CONTROLS} ${SCRIPTS.join(' ')}`;
    const model = await app.call('POST', '/api/artifacts', { title: 'Modèle', content: '# Diapo\n\nValeur : {{ v }}' });
    const modelId = model.body.artifact.id;
    for (const kind of ['docx', 'pptx', 'html']) {
      const file = await saved(app, root, `/api/artifacts/${modelId}/export/${kind}`, `modele.${kind}`);
      const imported = await postForm(app, '/api/artifacts/templates',
        [{ name: 'file', data: readFileSync(file), filename: `modèle ${kind}.${kind}` }]);
      assert.equal(imported.status, 200, JSON.stringify(imported.body));
      const filled = await postForm(app, `/api/artifacts/templates/${imported.body.template.id}/apply`,
        [{ name: 'data', value: JSON.stringify({ v: value }) }]);
      assert.equal(filled.status, 200, JSON.stringify(filled.body));
      const preview = filled.body.artifact.content;
      for (const w of [...MARKERS, 'fin', ...SCRIPTS]) assert.ok(preview.includes(w), `${kind} preview lacks "${w}"`);
      if (kind === 'html') continue;
      const out = await saved(app, root, `/api/artifacts/${filled.body.artifact.id}/export/${kind}`, `rempli.${kind}`);
      assertAll(await readOoxml(py, out), [...MARKERS, 'fin', ...SCRIPTS], `fill ${kind}`);
    }
  } finally {
    await app.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

test('a filled Word template keeps its hyperlink and tracked insertion, and fills its header and footer', async (t) => {
  const py = pythonWithDocx();
  if (!requirePrerequisite(t, py, 'python3-docx not installed')) return;
  const root = mkdtempSync(join(tmpdir(), 'orbelo-fill-'));
  const app = await startOrbelo(root);
  try {
    const file = join(root, 'modele.docx');
    const made = run(py, ['-c', TEMPLATE_MAKE, file]);
    assert.equal(made.status, 0, made.stderr);
    const imported = await postForm(app, '/api/artifacts/templates', [{ name: 'file', data: readFileSync(file), filename: 'modele.docx' }]);
    assert.equal(imported.status, 200, JSON.stringify(imported.body));
    assert.deepEqual(imported.body.template.placeholders.map((p) => p.key), ['nom', 'valeur', 'societe']);
    const filled = await postForm(app, `/api/artifacts/templates/${imported.body.template.id}/apply`,
      [{ name: 'data', value: JSON.stringify({ nom: 'Léa', valeur: '42 €', societe: 'Acme' }) }]);
    assert.equal(filled.status, 200, JSON.stringify(filled.body));
    assert.match(filled.body.artifact.content, /<p>Voir le site pour Léa, texte suivi et 42 €\.<\/p>/);
    const out = await saved(app, root, `/api/artifacts/${filled.body.artifact.id}/export/docx`, 'rempli.docx');
    const doc = pythonJson(py, FILLED_READ, [out]);
    assert.equal(doc.all, 'Voir le site pour Léa, texte suivi et 42 €.');
    assert.equal(doc.hyperlink, 'le site');
    assert.ok(doc.link_id, 'the hyperlink keeps its target');
    assert.equal(doc.inserted, 'texte suivi');
    assert.equal(doc.header, 'En-tête de Acme');
    assert.equal(doc.footer, 'Pied Léa');
    assert.deepEqual(pythonJson(py, PACKAGE_CHECK, [out]).problems, []);
  } finally {
    await app.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

// A Word file whose document part unpacks to `mib` MiB of spaces, written as a stream.
const BOMB_MAKE = String.raw`
import sys, zipfile
out, mib = sys.argv[1], int(sys.argv[2])
W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
    z.writestr('_rels/.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
    with z.open('word/document.xml', 'w', force_zip64=True) as f:
        f.write(('<w:document xmlns:w="%s"><w:body><w:p><w:r><w:t>' % W).encode())
        block = b' ' * (1024 * 1024)
        for _ in range(mib): f.write(block)
        f.write(b'</w:t></w:r></w:p></w:body></w:document>')
`;

test('uploads named in other scripts are read by their extension; an archive bomb is refused', async (t) => {
  const py = pythonWithDocx();
  if (!requirePrerequisite(t, py, 'python3-docx not installed')) return;
  const root = mkdtempSync(join(tmpdir(), 'orbelo-names-'));
  const app = await startOrbelo(root);
  try {
    const pdf = Buffer.from('%PDF-1.4\n%%EOF\n');
    for (const name of ['漢字.pdf', 'отчёт.pdf', 'تقرير.pdf', '📄.pdf']) {
      const r = await postForm(app, '/api/chat/conversations/c1/upload-file', [{ name: 'file', data: pdf, filename: name }]);
      assert.equal(r.status, 200, `${name}: ${JSON.stringify(r.body)}`);
      assert.equal(r.body.filename, name === '📄.pdf' ? 'fichier.pdf' : name);
    }
    const file = join(root, 'modele.docx');
    assert.equal(run(py, ['-c', 'import sys, docx; d = docx.Document(); d.add_paragraph("{{ a }}"); d.save(sys.argv[1])', file]).status, 0);
    const imported = await postForm(app, '/api/artifacts/templates', [{ name: 'file', data: readFileSync(file), filename: 'Отчёт 報告.docx' }]);
    assert.equal(imported.status, 200, JSON.stringify(imported.body));
    assert.equal(imported.body.template.kind, 'docx');
    assert.equal(imported.body.template.name, 'Отчёт_報告');

    const bomb = join(root, 'bombe.docx');
    const made = run(py, ['-c', BOMB_MAKE, bomb, '240']);
    assert.equal(made.status, 0, made.stderr);
    const refused = await postForm(app, '/api/artifacts/templates', [{ name: 'file', data: readFileSync(bomb), filename: 'bombe.docx' }]);
    assert.equal(refused.status, 400);
    assert.match(refused.body.error, /^Fichier \.docx illisible : .* \(32 Mo au plus\)$/);
    assert.equal((await app.call('GET', '/api/artifacts/templates')).body.templates.length, 1);
  } finally {
    await app.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
