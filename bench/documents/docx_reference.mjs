// The reference of bench_documents: npm `docx` building the same Word document from the same
// blocks (title, headings 1-4, paragraphs with bold and italic runs, bullet and numbered lists,
// grid tables, code in Courier New 9 pt), packed to bytes; median of N runs in milliseconds.
//
//     node docx_reference.mjs <blocks.json> [runs]
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', '..', 'tests', 'peers', 'package.json'));
const docx = require('docx');
const { Document, Packer, Paragraph, TextRun, HeadingLevel, Table, TableRow, TableCell, WidthType, LevelFormat } = docx;

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const runs = Number(process.argv[3] || 10);
const HEADINGS = [HeadingLevel.HEADING_1, HeadingLevel.HEADING_2, HeadingLevel.HEADING_3, HeadingLevel.HEADING_4];

function build() {
  const children = [new Paragraph({ text: input.title, heading: HeadingLevel.TITLE })];
  let lists = 0;
  for (const b of input.blocks) {
    const runsOf = (segs) => segs.map((s) => new TextRun({ text: s.text, bold: s.bold, italics: s.italic }));
    if (b.type === 'heading') {
      children.push(new Paragraph({ children: runsOf(b.segments), heading: HEADINGS[Math.min(4, Math.max(1, b.level)) - 1] }));
    } else if (b.type === 'paragraph') {
      children.push(new Paragraph({ children: runsOf(b.segments) }));
    } else if (b.type === 'list') {
      lists += 1;
      for (const segs of b.segments) {
        children.push(new Paragraph({ children: runsOf(segs),
          numbering: b.ordered ? { reference: 'numbers', level: 0, instance: lists } : { reference: 'bullets', level: 0 } }));
      }
    } else if (b.type === 'code') {
      const lines = b.text.split('\n');
      children.push(new Paragraph({ children: lines.map((l, i) => new TextRun({ text: l, font: 'Courier New', size: 18, break: i ? 1 : 0 })) }));
    } else if (b.type === 'table') {
      const rows = [b.header, ...b.rows];
      const cols = Math.max(1, ...rows.map((r) => r.length));
      children.push(new Table({ width: { size: 100, type: WidthType.PERCENTAGE },
        rows: rows.map((r) => new TableRow({ children: Array.from({ length: cols }, (_, i) =>
          new TableCell({ children: [new Paragraph(r[i] ?? '')] })) })) }));
    }
  }
  const level = (format, text) => ({ level: 0, format, text, alignment: 'left', style: { paragraph: { indent: { left: 720, hanging: 360 } } } });
  return new Document({
    numbering: { config: [{ reference: 'bullets', levels: [level(LevelFormat.BULLET, '•')] },
      { reference: 'numbers', levels: [level(LevelFormat.DECIMAL, '%1.')] }] },
    sections: [{ children }],
  });
}

const times = [];
let size = 0;
for (let i = 0; i < runs; ++i) {
  const t = process.hrtime.bigint();
  const bytes = await Packer.toBuffer(build());
  times.push(Number(process.hrtime.bigint() - t) / 1e6);
  size = bytes.length;
}
times.sort((a, b) => a - b);
const n = times.length;
const median = n % 2 ? times[(n - 1) / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
console.log(JSON.stringify({ runs, median_ms: median, bytes: size }));
