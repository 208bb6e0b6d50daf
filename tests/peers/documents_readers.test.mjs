// The exports of the real program read by outside readers: Word files by python-docx and
// mammoth, PowerPoint files by officeparser, python3 and a part-by-part package check, PDF
// files by poppler-utils and qpdf, HTML pages in headless Chromium; a Word template made by
// python-docx, with a placeholder split across runs, imported, filled with an image and read
// back; a PowerPoint template written by python3, with links, a formatted title and a split
// placeholder, filled and read back; a 200,000-character line exported onto many slides.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import mammoth from 'mammoth';
import { parseOffice } from 'officeparser';
import { chromiumInstalled, launchChromiumBrowser } from './browser.mjs';
import { requirePrerequisite } from './prerequisite.mjs';
import { startOrbelo } from './orbelo_app.mjs';
import { png, pythonWithDocx, hasTool, pythonJson, run, postForm, download, PACKAGE_CHECK } from './documents_support.mjs';


const DOCX_READ = String.raw`
import sys, json, docx
from docx.oxml.ns import qn
d = docx.Document(sys.argv[1])
def num(p):
    pr = p._p.pPr
    n = pr.find(qn('w:numPr')) if pr is not None else None
    return None if n is None else n.find(qn('w:numId')).get(qn('w:val'))
out = {
  'paragraphs': [{'style': p.style.name, 'text': p.text, 'num': num(p),
                  'runs': [[r.text, bool(r.bold), bool(r.italic)] for r in p.runs if r.text]} for p in d.paragraphs],
  'tables': [{'style': t.style.name if t.style is not None else None,
              'rows': [[c.text for c in r.cells] for r in t.rows],
              'nested': [[[c2.text for c2 in r2.cells] for r2 in t2.rows] for r in t.rows for c in r.cells for t2 in c.tables]}
             for t in d.tables],
  'pictures': [[s.width, s.height] for s in d.inline_shapes],
  'section': [d.sections[0].page_width, d.sections[0].page_height],
}
numbering = d.part.numbering_part.element
out['formats'] = {n.get(qn('w:numId')): [l.find(qn('w:numFmt')).get(qn('w:val'))
   for a in numbering.findall(qn('w:abstractNum')) if a.get(qn('w:abstractNumId')) == n.find(qn('w:abstractNumId')).get(qn('w:val'))
   for l in a.findall(qn('w:lvl'))[:1]][0] for n in numbering.findall(qn('w:num'))}
print(json.dumps(out))
`;

const CONTENT = [
  '# Bilan de l’été',
  '',
  'Un texte **gras**, un *italique*, et 5 * 3 = 15 sans marque.',
  '',
  '## Étapes',
  '',
  '1. Préparer',
  '2. Livrer',
  '',
  '- pomme',
  '- **poire**',
  '',
  'Entre les listes.',
  '',
  '1. Recommencer',
  '',
  '| Produit | Prix |',
  '|---|---|',
  '| Vis | 12 € |',
  '| Écrou |',
  '',
  '![Logo](images/logo.png)',
  '',
  'CHAT_UPLOAD',
  '',
  'OUTSIDE',
  '',
  '```',
  'code  garde   ses espaces',
  '```',
  '',
  '# Annexe',
  '',
  'Symboles hors police : ✓ → fin.',
].join('\n');

test('exports read by python-docx, mammoth, officeparser, poppler, qpdf and Chromium', async (t) => {
  const py = pythonWithDocx();
  if (!requirePrerequisite(t, py, 'python3-docx not installed')) return;
  for (const tool of ['pdftotext', 'pdffonts', 'pdfinfo', 'qpdf']) {
    if (!requirePrerequisite(t, hasTool(tool), `${tool} not installed`)) return;
  }
  if (!requirePrerequisite(t, chromiumInstalled(), 'chromium not installed')) return;

  const root = mkdtempSync(join(tmpdir(), 'orbelo-docs-'));
  const app = await startOrbelo(root);
  const out = join(root, 'out');
  mkdirSync(out);
  try {
    // An image of the chat uploads, one in the artifact's folder, one anywhere else.
    mkdirSync(join(app.data, 'chat-uploads'), { recursive: true });
    writeFileSync(join(app.data, 'chat-uploads', 'photo.png'), png(30, 30, [20, 120, 200]));
    const outside = join(root, 'secret.png');
    writeFileSync(outside, png(10, 10));
    const content = CONTENT.replace('CHAT_UPLOAD', `![Photo](${join(app.data, 'chat-uploads', 'photo.png')})`)
      .replace('OUTSIDE', `![Dehors](${outside})`);
    const created = await app.call('POST', '/api/artifacts', { title: 'Rapport d’été — 2026', content });
    assert.equal(created.status, 200);
    const id = created.body.artifact.id;
    mkdirSync(join(app.data, 'artifacts', id, 'images'), { recursive: true });
    writeFileSync(join(app.data, 'artifacts', id, 'images', 'logo.png'), png(80, 40));

    const files = {};
    for (const format of ['docx', 'pptx', 'pdf', 'html']) {
      const r = await download(app, `/api/artifacts/${id}/export/${format}`);
      assert.equal(r.status, 200, format);
      assert.equal(r.headers.get('content-disposition'), `attachment; filename="rapport-d-t-2026.${format}"`);
      files[format] = join(out, `rapport.${format}`);
      writeFileSync(files[format], r.bytes);
    }

    // Word: named styles, runs, numbering, table style, pictures.
    const docx = pythonJson(py, DOCX_READ, [files.docx]);
    const styles = docx.paragraphs.map((p) => p.style);
    assert.deepEqual(styles.slice(0, 4), ['Title', 'Heading 1', 'Normal', 'Heading 2']);
    assert.equal(docx.paragraphs[0].text, 'Rapport d’été — 2026');
    assert.deepEqual(docx.paragraphs[2].runs, [['Un texte ', false, false], ['gras', true, false], [', un ', false, false],
      ['italique', false, true], [', et 5 * 3 = 15 sans marque.', false, false]]);
    const numbered = docx.paragraphs.filter((p) => p.style === 'List Number');
    assert.deepEqual(numbered.map((p) => p.text), ['Préparer', 'Livrer', 'Recommencer']);
    assert.equal(numbered[0].num, numbered[1].num);
    assert.notEqual(numbered[0].num, numbered[2].num, 'the second list counts from 1 again');
    assert.equal(docx.formats[numbered[2].num], 'decimal');
    const bullets = docx.paragraphs.filter((p) => p.style === 'List Bullet');
    assert.deepEqual(bullets.map((p) => p.runs), [[['pomme', false, false]], [['poire', true, false]]]);
    assert.equal(docx.formats[bullets[0].num], 'bullet');
    assert.deepEqual(docx.tables[0], { style: 'Table Grid', rows: [['Produit', 'Prix'], ['Vis', '12 €'], ['Écrou', '']], nested: [] });
    assert.equal(docx.pictures.length, 2, 'the artifact image and the chat upload, not the outside file');
    assert.deepEqual(docx.pictures[0], [5029200, 2514600]);
    assert.deepEqual(docx.section, [7560310, 10692130]);

    const html = (await mammoth.convertToHtml({ path: files.docx })).value;
    assert.match(html, /<h1>Bilan de l’été<\/h1>/);
    assert.match(html, /<strong>gras<\/strong>/);
    assert.match(html, /<em>italique<\/em>/);
    assert.match(html, /<ol><li>Préparer<\/li><li>Livrer<\/li><\/ol><ul><li>pomme<\/li><li><strong>poire<\/strong><\/li><\/ul>/);
    assert.equal((html.match(/<img /g) || []).length, 2);
    assert.match(html, /<table>.*Vis.*12 €.*<\/table>/s);

    // PowerPoint: one slide per section, titles as titles, text, pictures; the package part by part.
    const ast = await parseOffice(files.pptx);
    const slides = ast.content.filter((n) => n.type === 'slide');
    assert.equal(slides.length, 3);
    const titles = slides.map((s) => s.children.filter((c) => c.type === 'heading').map((c) => c.text));
    assert.deepEqual(titles, [['Bilan de l’été'], ['Étapes'], ['Annexe']]);
    const texts = slides[1].children.filter((c) => c.type === 'paragraph').map((c) => c.text);
    assert.deepEqual(texts.slice(0, 6), ['• Préparer', '• Livrer', '• pomme', '• poire', 'Entre les listes.', '• Recommencer']);
    assert.equal(slides[1].children.filter((c) => c.type === 'image').length, 2);
    assert.equal(slides[1].children.filter((c) => c.type === 'table').length, 1);
    for (const f of [files.pptx, files.docx]) {
      const pkg = pythonJson(py, PACKAGE_CHECK, [f]);
      assert.deepEqual(pkg.problems, [], f);
    }
    const pptxParts = pythonJson(py, PACKAGE_CHECK, [files.pptx]).parts;
    assert.equal(pptxParts.filter((p) => /^ppt\/slideLayouts\/slideLayout\d+\.xml$/.test(p)).length, 7);
    assert.equal(pptxParts.filter((p) => /^ppt\/media\//.test(p)).length, 2);

    // PDF: the text, embedded fonts, A4 pages, a sound file.
    const text = run('pdftotext', ['-layout', files.pdf, '-']);
    assert.equal(text.status, 0);
    assert.equal(text.stderr, '');
    for (const s of ['Rapport d’été — 2026', 'Bilan de l’été', '5 * 3 = 15', '12 €', 'Symboles hors police : ? ? fin.'])
      assert.ok(text.stdout.includes(s), s);
    // Code keeps its runs of spaces (the layout mode shows them from the glyph positions).
    assert.match(text.stdout, /code {2,}garde {3,}ses espaces/);
    assert.ok(!text.stdout.includes('**'));
    const fonts = run('pdffonts', [files.pdf]).stdout.trim().split('\n').slice(2);
    assert.ok(fonts.length >= 3);
    for (const line of fonts) assert.match(line, /TrueType\s+WinAnsi\s+yes\s+yes/, line);
    assert.ok(fonts.some((l) => /DejaVuSans-Bold/.test(l)));
    const info = run('pdfinfo', [files.pdf]).stdout;
    assert.match(info, /Page size:\s+595\.\d+ x 841\.\d+ pts \(A4\)/);
    assert.match(info, /Pages:\s+[12]\n/);
    assert.equal(run('qpdf', ['--check', files.pdf]).status, 0);
    const images = run('pdfimages', ['-list', files.pdf]).stdout.trim().split('\n').slice(2);
    assert.equal(images.length, 2);

    // HTML, opened from disk in Chromium.
    const browser = await launchChromiumBrowser();
    try {
      const page = await browser.newPage();
      const problems = [];
      page.on('pageerror', (e) => problems.push(e.message));
      await page.goto(pathToFileURL(files.html).href);
      assert.equal(await page.title(), 'Rapport d’été — 2026');
      assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8');
      assert.equal(await page.textContent('h1'), 'Bilan de l’été');
      assert.equal(await page.textContent('p strong'), 'gras');
      assert.equal(await page.$$eval('ol', (l) => l.length), 2);
      assert.equal(await page.$$eval('table tr', (l) => l.length), 3);
      assert.deepEqual(problems, []);
    } finally {
      await browser.close();
    }
  } finally {
    await app.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

const TEMPLATE_MAKE = String.raw`
import sys, docx
d = docx.Document()
d.add_heading('Devis {{ client }}', 1)
p = d.add_paragraph()
r = p.add_run('Bonjour {{ cli'); r.bold = True
r = p.add_run('ent'); r.italic = True
p.add_run(' }}, voici le devis.')
d.add_paragraph('{{ logo }}')
t = d.add_table(rows=1, cols=1)
t.style = 'Table Grid'
t.cell(0, 0).text = '{{ lignes }}'
d.add_paragraph('Total : {{ total }} — {{ oublie }}')
d.save(sys.argv[1])
`;

test('a python-docx template with a split placeholder, filled with an image and read back', async (t) => {
  const py = pythonWithDocx();
  if (!requirePrerequisite(t, py, 'python3-docx not installed')) return;
  const root = mkdtempSync(join(tmpdir(), 'orbelo-tpl-'));
  const app = await startOrbelo(root);
  try {
    const file = join(root, 'devis.docx');
    assert.equal(run(py, ['-c', TEMPLATE_MAKE, file]).status, 0);
    const { readFileSync } = await import('node:fs');
    const imported = await postForm(app, '/api/artifacts/templates',
      [{ name: 'file', data: readFileSync(file), filename: 'Devis client.docx' }, { name: 'name', value: 'Devis client' }]);
    assert.equal(imported.status, 200, JSON.stringify(imported.body));
    const tmpl = imported.body.template;
    assert.deepEqual(tmpl.placeholders, [
      { key: 'client', type: 'text' }, { key: 'logo', type: 'image' }, { key: 'total', type: 'text' },
      { key: 'oublie', type: 'text' }, { key: 'lignes', type: 'table' }]);

    const data = { client: 'Acme', total: '1 200 €', lignes: [{ produit: 'Vis', qte: 3 }, { qte: 5 }] };
    const filled = await postForm(app, `/api/artifacts/templates/${tmpl.id}/apply`, [
      { name: 'data', value: JSON.stringify(data) }, { name: 'title', value: 'Devis Acme' },
      { name: 'logo', data: png(60, 30), filename: 'logo.PNG' }]);
    assert.equal(filled.status, 200, JSON.stringify(filled.body));
    const artifact = filled.body.artifact;
    assert.equal(artifact.title, 'Devis Acme');
    assert.match(artifact.content, /<h1>Devis Acme<\/h1>\n<p>Bonjour Acme, voici le devis.<\/p>/);

    const r = await download(app, `/api/artifacts/${artifact.id}/export/docx`);
    assert.equal(r.status, 200);
    const out = join(root, 'rempli.docx');
    writeFileSync(out, r.bytes);
    const doc = pythonJson(py, DOCX_READ, [out]);
    assert.deepEqual(doc.paragraphs[0], { style: 'Heading 1', text: 'Devis Acme', num: null, runs: [['Devis Acme', false, false]] });
    // The value in the format of the run where its placeholder begins; the text after it keeps its own.
    assert.deepEqual(doc.paragraphs[1].runs, [['Bonjour Acme', true, false], [', voici le devis.', false, false]]);
    assert.equal(doc.paragraphs[2].text, '');
    assert.deepEqual(doc.pictures, [[3657600, 1828800]]);
    assert.equal(doc.paragraphs[3].text, 'Total : 1 200 € — {{ oublie }}');
    assert.deepEqual(doc.tables[0].nested, [[['produit', 'qte'], ['Vis', '3'], ['', '5']]]);
    assert.deepEqual(pythonJson(py, PACKAGE_CHECK, [out]).problems, []);
    // mammoth reads the filled file too.
    const html = (await mammoth.convertToHtml({ path: out })).value;
    assert.match(html, /<strong>Bonjour Acme<\/strong>, voici le devis./);
    assert.match(html, /<img src="data:image\/png;base64,/);
  } finally {
    await app.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

// Every HTML case, exported to Word, PowerPoint and PDF, read back: its texts, each in one piece.
const HTML_CASES = [
  { name: 'pre code', html: '<p>Avant le code</p><pre><code>def calcul(x):\n    return x * 2\n</code></pre><p>Après le code</p>',
    texts: ['Avant le code', 'def calcul(x):', 'return x * 2', 'Après le code'], code: 'def calcul(x):' },
  { name: 'nested list', html: '<ul><li>Fruits<ul><li>Pomme</li><li>Poire</li></ul>de saison</li><li>Légumes</li></ul>',
    texts: ['Fruits', 'Pomme', 'Poire', 'de saison', 'Légumes'] },
  { name: 'lone div', html: '<div>Texte seul dans un bloc</div>', texts: ['Texte seul dans un bloc'] },
  { name: 'div then p', html: '<div>Introduction libre<p>Paragraphe nommé</p>Conclusion libre</div>',
    texts: ['Introduction libre', 'Paragraphe nommé', 'Conclusion libre'] },
  { name: 'unknown blocks', html: '<h2>Chapitre</h2><section>Texte de section</section><blockquote>Citation célèbre</blockquote>'
      + '<x-encart>Encart inconnu</x-encart><dl><dt>Terme</dt><dd>Définition</dd></dl>',
    texts: ['Chapitre', 'Texte de section', 'Citation célèbre', 'Encart inconnu', 'Terme', 'Définition'] },
  { name: 'colspan', html: '<table><tr><th colspan="2">Période</th><th>Total</th></tr>'
      + '<tr><td>Janvier</td><td>Février</td><td>42</td></tr></table>',
    texts: ['Période', 'Total', 'Janvier', 'Février', '42'], table: [['Période', '', 'Total'], ['Janvier', 'Février', '42']] },
];

const DOCX_TEXTS = String.raw`
import sys, json, docx
d = docx.Document(sys.argv[1])
print(json.dumps({
  'paragraphs': [{'text': p.text, 'fonts': [r.font.name for r in p.runs if r.text]} for p in d.paragraphs],
  'tables': [[[c.text for c in r.cells] for r in t.rows] for t in d.tables],
}))
`;

// Slides in order; each paragraph's runs as [text, typeface], line breaks ending a run.
const PPTX_TEXTS = String.raw`
import sys, json, re, zipfile
from xml.etree import ElementTree as ET
A = '{http://schemas.openxmlformats.org/drawingml/2006/main}'
z = zipfile.ZipFile(sys.argv[1])
names = sorted((n for n in z.namelist() if re.match(r'ppt/slides/slide\d+\.xml$', n)), key=lambda n: int(re.findall(r'\d+', n)[-1]))
runs = []
for n in names:
    for r in ET.fromstring(z.read(n)).iter(A + 'r'):
        latin = r.find(A + 'rPr/' + A + 'latin')
        runs.append([r.findtext(A + 't') or '', latin.get('typeface') if latin is not None else None])
print(json.dumps({'runs': runs}))
`;

test('HTML artifacts lose no text in Word, PowerPoint and PDF', async (t) => {
  const py = pythonWithDocx();
  if (!requirePrerequisite(t, py, 'python3-docx not installed')) return;
  if (!requirePrerequisite(t, hasTool('pdftotext'), 'pdftotext not installed')) return;
  const root = mkdtempSync(join(tmpdir(), 'orbelo-html-'));
  const app = await startOrbelo(root);
  try {
    for (const c of HTML_CASES) {
      const created = await app.call('POST', '/api/artifacts', { title: `Cas ${c.name}`, format: 'html', content: c.html });
      assert.equal(created.status, 200, c.name);
      const id = created.body.artifact.id;
      const files = {};
      for (const format of ['docx', 'pptx', 'pdf']) {
        const r = await download(app, `/api/artifacts/${id}/export/${format}`);
        assert.equal(r.status, 200, `${c.name} ${format}`);
        files[format] = join(root, `${id}.${format}`);
        writeFileSync(files[format], r.bytes);
      }

      const docx = pythonJson(py, DOCX_TEXTS, [files.docx]);
      const docxText = [...docx.paragraphs.map((p) => p.text), ...docx.tables.flat(2)].join('\n');
      const pptx = pythonJson(py, PPTX_TEXTS, [files.pptx]);
      const pptxText = pptx.runs.map((r) => r[0]).join('\n');
      const pdf = run('pdftotext', [files.pdf, '-']);
      assert.equal(pdf.status, 0, pdf.stderr);
      const pdfText = pdf.stdout.replace(/[ \t]+/g, ' ');
      for (const text of c.texts) {
        assert.ok(docxText.includes(text), `${c.name}: Word lacks "${text}"\n${docxText}`);
        assert.ok(pptxText.includes(text), `${c.name}: PowerPoint lacks "${text}"\n${pptxText}`);
        assert.ok(pdfText.includes(text), `${c.name}: PDF lacks "${text}"\n${pdfText}`);
      }
      if (c.code) {
        // Code stays code: its own paragraph, its lines kept, in a fixed-width font.
        const p = docx.paragraphs.find((q) => q.text.includes(c.code));
        assert.deepEqual(p.fonts, ['Courier New'], c.name);
        assert.match(p.text, /def calcul\(x\):\n {4}return x \* 2/);
        assert.ok(pptx.runs.some((r) => r[0] === c.code && r[1] === 'Courier New'), c.name);
      }
      if (c.table) assert.deepEqual(docx.tables[0], c.table, c.name);
    }
  } finally {
    await app.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

// A PowerPoint template written by python3 from a package's parts: a title placeholder in
// 30 pt bold holding a placeholder, a link beside a placeholder split across a bold and an
// italic run, and a paragraph holding only a link; both links point outside.
const PPTX_TEMPLATE_MAKE = String.raw`
import sys, zipfile
base, out = sys.argv[1], sys.argv[2]
A = 'http://schemas.openxmlformats.org/drawingml/2006/main'
P = 'http://schemas.openxmlformats.org/presentationml/2006/main'
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
slide = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
  '<p:sld xmlns:a="%s" xmlns:p="%s" xmlns:r="%s"><p:cSld><p:spTree>'
  '<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>'
  '<p:sp><p:nvSpPr><p:cNvPr id="2" name="Titre 1"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr><p:nvPr><p:ph type="title"/></p:nvPr></p:nvSpPr>'
  '<p:spPr><a:xfrm><a:off x="457200" y="274320"/><a:ext cx="8229600" cy="914400"/></a:xfrm></p:spPr>'
  '<p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:rPr lang="fr-FR" sz="3000" b="1"/><a:t>Devis {{ client }}</a:t></a:r></a:p></p:txBody></p:sp>'
  '<p:sp><p:nvSpPr><p:cNvPr id="3" name="Texte 2"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>'
  '<p:spPr><a:xfrm><a:off x="548640" y="1371600"/><a:ext cx="8046720" cy="3657600"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr>'
  '<p:txBody><a:bodyPr wrap="square"/><a:lstStyle/>'
  '<a:p><a:r><a:rPr lang="fr-FR" sz="1800"><a:hlinkClick r:id="rIdSite"/></a:rPr><a:t>Notre site</a:t></a:r>'
  '<a:r><a:rPr lang="fr-FR" sz="1800" b="1"/><a:t xml:space="preserve"> pour {{ cli</a:t></a:r>'
  '<a:r><a:rPr lang="fr-FR" sz="1800" i="1"/><a:t>ent }} à {{ ville }}.</a:t></a:r></a:p>'
  '<a:p><a:r><a:rPr lang="fr-FR" sz="1400"><a:hlinkClick r:id="rIdAide"/></a:rPr><a:t>Aide en ligne</a:t></a:r></a:p>'
  '</p:txBody></p:sp></p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>') % (A, P, R)
zin = zipfile.ZipFile(base)
zout = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)
for item in zin.infolist():
    data = zin.read(item.filename)
    if item.filename == 'ppt/slides/slide1.xml':
        data = slide.encode('utf-8')
    elif item.filename == 'ppt/slides/_rels/slide1.xml.rels':
        text = data.decode('utf-8')
        links = ''.join('<Relationship Id="%s" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink" '
                        'Target="%s" TargetMode="External"/>' % l for l in (('rIdSite', 'https://exemple.fr/site'), ('rIdAide', 'https://exemple.fr/aide')))
        data = text.replace('</Relationships>', links + '</Relationships>').encode('utf-8')
    zout.writestr(item, data)
zout.close()
`;

// Each slide's shapes' paragraphs, each run as [text, size, bold, italic, link target].
const PPTX_RUNS = String.raw`
import sys, json, re, zipfile
from xml.etree import ElementTree as ET
A = '{http://schemas.openxmlformats.org/drawingml/2006/main}'
R = '{http://schemas.openxmlformats.org/officeDocument/2006/relationships}'
z = zipfile.ZipFile(sys.argv[1])
names = sorted((n for n in z.namelist() if re.match(r'ppt/slides/slide\d+\.xml$', n)), key=lambda n: int(re.findall(r'\d+', n)[-1]))
slides = []
for n in names:
    rels = {}
    rel_part = n.replace('slides/', 'slides/_rels/') + '.rels'
    if rel_part in z.namelist():
        for r in ET.fromstring(z.read(rel_part)):
            rels[r.get('Id')] = r.get('Target')
    shapes = []
    for sp in ET.fromstring(z.read(n)).iter('{http://schemas.openxmlformats.org/presentationml/2006/main}sp'):
        paragraphs = []
        for p in sp.iter(A + 'p'):
            runs = []
            for r in p.findall(A + 'r'):
                pr = r.find(A + 'rPr')
                pr = pr if pr is not None else ET.Element('x')
                link = pr.find(A + 'hlinkClick')
                runs.append([r.findtext(A + 't') or '', pr.get('sz'), pr.get('b') == '1', pr.get('i') == '1',
                             rels.get(link.get(R + 'id')) if link is not None else None])
            paragraphs.append(runs)
        shapes.append(paragraphs)
    slides.append(shapes)
print(json.dumps(slides))
`;

test('a PowerPoint template with links, a formatted title and a split placeholder, filled and read back', async () => {
  const root = mkdtempSync(join(tmpdir(), 'orbelo-pptx-tpl-'));
  const app = await startOrbelo(root);
  try {
    // The parts around the slide (master, layouts, theme) come from an export of the program.
    const created = await app.call('POST', '/api/artifacts', { title: 'Base', content: 'Texte' });
    const base = join(root, 'base.pptx');
    writeFileSync(base, (await download(app, `/api/artifacts/${created.body.artifact.id}/export/pptx`)).bytes);
    const file = join(root, 'devis.pptx');
    const made = run('python3', ['-c', PPTX_TEMPLATE_MAKE, base, file]);
    assert.equal(made.status, 0, made.stderr);
    const { readFileSync } = await import('node:fs');
    const imported = await postForm(app, '/api/artifacts/templates',
      [{ name: 'file', data: readFileSync(file), filename: 'Devis.pptx' }]);
    assert.equal(imported.status, 200, JSON.stringify(imported.body));
    const tmpl = imported.body.template;
    assert.deepEqual(tmpl.placeholders.map((p) => p.key), ['client', 'ville']);

    const filled = await postForm(app, `/api/artifacts/templates/${tmpl.id}/apply`, [
      { name: 'data', value: JSON.stringify({ client: 'Acme', ville: 'Nantes' }) }]);
    assert.equal(filled.status, 200, JSON.stringify(filled.body));
    const out = join(root, 'rempli.pptx');
    writeFileSync(out, (await download(app, `/api/artifacts/${filled.body.artifact.id}/export/pptx`)).bytes);

    // Every link, size and weight is where the template had it; the values take the format of
    // the run where their placeholder begins.
    const [slide] = pythonJson('python3', PPTX_RUNS, [out]);
    assert.deepEqual(slide, [
      [[['Devis Acme', '3000', true, false, null]]],
      [[['Notre site', '1800', false, false, 'https://exemple.fr/site'], [' pour Acme', '1800', true, false, null],
        [' à Nantes.', '1800', false, true, null]],
      [['Aide en ligne', '1400', false, false, 'https://exemple.fr/aide']]],
    ]);
    assert.deepEqual(pythonJson('python3', PACKAGE_CHECK, [out]).problems, []);
    // An outside reader opens it and finds the filled text.
    const ast = await parseOffice(out);
    const text = JSON.stringify(ast.content);
    for (const s of ['Devis Acme', 'Notre site', ' pour Acme', 'Aide en ligne']) assert.ok(text.includes(s), s);
    assert.ok(!text.includes('{{'), text);
  } finally {
    await app.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

test('a line of 200,000 characters exported to PowerPoint flows onto further slides', async () => {
  const root = mkdtempSync(join(tmpdir(), 'orbelo-pptx-long-'));
  const app = await startOrbelo(root);
  try {
    let line = '';
    for (let i = 0; line.length < 200000; i += 1) line += `mot${i} `;
    line = line.slice(0, 200000);
    const created = await app.call('POST', '/api/artifacts', { title: 'Long', content: line });
    assert.equal(created.status, 200);
    const file = join(root, 'long.pptx');
    const r = await download(app, `/api/artifacts/${created.body.artifact.id}/export/pptx`);
    assert.equal(r.status, 200);
    writeFileSync(file, r.bytes);
    const slides = pythonJson('python3', PPTX_RUNS, [file]);
    assert.ok(slides.length > 100, `${slides.length} slides`);
    const text = (shape) => shape.map((p) => p.map((run) => run[0]).join('')).join('\n');
    assert.deepEqual([...new Set(slides.slice(1).map((s) => text(s[0])))], ['Long (suite)']);
    // Each body holds what its box shows (18 lines of 62 characters at most), and nothing is lost.
    for (const s of slides) assert.ok(text(s[1]).length <= 18 * 62, `${text(s[1]).length} characters on a slide`);
    assert.equal(slides.map((s) => text(s[1])).join(''), line);
    assert.deepEqual(pythonJson('python3', PACKAGE_CHECK, [file]).problems, []);
    const ast = await parseOffice(file);
    assert.equal(ast.content.filter((n) => n.type === 'slide').length, slides.length);
  } finally {
    await app.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
