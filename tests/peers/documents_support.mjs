// Helpers of the document checks: a small PNG, a python3 that has python-docx, the poppler and
// qpdf tools, and multipart calls against the real program.
import { spawnSync } from 'node:child_process';
import { deflateSync, crc32 } from 'node:zlib';

// A w x h PNG of one colour.
export function png(w, h, rgb = [200, 60, 40]) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([Buffer.from(type, 'latin1'), data])) >>> 0, 0);
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: w }, () => rgb).flat())]);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// The first python3 that imports docx (Debian's python3-docx lives beside /usr/bin/python3).
export function pythonWithDocx() {
  for (const py of ['/usr/bin/python3', 'python3']) {
    const r = spawnSync(py, ['-c', 'import docx'], { encoding: 'utf8' });
    if (r.status === 0) return py;
  }
  return null;
}

export function hasTool(name) {
  return spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).status === 0;
}

// Runs a python script with its arguments; its standard output parsed as JSON.
export function pythonJson(py, script, args = []) {
  const r = spawnSync(py, ['-c', script, ...args], { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  if (r.status !== 0) throw new Error(`python: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

export function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

// A multipart POST with the local token; parts are {name, value} or {name, data, filename}.
export async function postForm(app, path, parts) {
  const form = new FormData();
  for (const p of parts) {
    if (p.filename !== undefined) form.append(p.name, new Blob([p.data]), p.filename);
    else form.append(p.name, p.value);
  }
  const r = await fetch(`${app.base}${path}`, { method: 'POST', headers: { 'X-Orbelo-Token': app.token }, body: form });
  const text = await r.text();
  let body = text;
  try { body = JSON.parse(text); } catch { /* not JSON */ }
  return { status: r.status, body };
}

export async function download(app, path) {
  const r = await fetch(`${app.base}${path}`, { headers: { 'X-Orbelo-Token': app.token } });
  return { status: r.status, headers: r.headers, bytes: Buffer.from(await r.arrayBuffer()) };
}

// Every part of an OOXML package has a content type; every internal relationship names a part
// that exists, and every Override names one. Problems as a list of texts.
export const PACKAGE_CHECK = String.raw`
import sys, zipfile, posixpath, json
from xml.etree import ElementTree as ET
z = zipfile.ZipFile(sys.argv[1])
names = set(n for n in z.namelist() if not n.endswith('/'))
ct = ET.fromstring(z.read('[Content_Types].xml'))
ns = '{http://schemas.openxmlformats.org/package/2006/content-types}'
defaults = {d.get('Extension').lower(): d.get('ContentType') for d in ct.findall(ns + 'Default')}
overrides = {o.get('PartName').lstrip('/'): o.get('ContentType') for o in ct.findall(ns + 'Override')}
problems = []
for o in overrides:
    if o not in names: problems.append('override sans partie: ' + o)
for n in names:
    if n == '[Content_Types].xml': continue
    ext = n.rsplit('.', 1)[-1].lower()
    if n not in overrides and ext not in defaults: problems.append('sans type: ' + n)
rel_ns = '{http://schemas.openxmlformats.org/package/2006/relationships}'
for n in names:
    if not n.endswith('.rels'): continue
    folder = posixpath.dirname(posixpath.dirname(n))
    for r in ET.fromstring(z.read(n)).findall(rel_ns + 'Relationship'):
        if r.get('TargetMode') == 'External': continue
        t = r.get('Target')
        target = t.lstrip('/') if t.startswith('/') else posixpath.normpath(posixpath.join(folder, t))
        if target not in names: problems.append(n + ' -> ' + target)
for n in names:
    if n.endswith('.xml') or n.endswith('.rels'):
        try: ET.fromstring(z.read(n))
        except ET.ParseError as e: problems.append('XML invalide: %s (%s)' % (n, e))
print(json.dumps({'problems': problems, 'parts': sorted(names)}))
`;
