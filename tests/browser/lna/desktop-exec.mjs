// Prints the command of a desktop entry's Exec key as a session would run it:
// one argument a line, as JSON texts. The string value's escapes are read
// first, then the quoting rules of the Desktop Entry Specification; a field
// code other than %% is refused (an autostart entry gets no files or URLs).
//
//   node desktop-exec.mjs FILE.desktop
import fs from 'node:fs';

function fail(text) {
  console.error('desktop-exec: ' + text);
  process.exit(1);
}

let section = '';
let exec = null;
for (const line of fs.readFileSync(process.argv[2], 'utf8').split('\n')) {
  const header = /^\[(.*)\]\s*$/.exec(line);
  if (header) {
    section = header[1];
  } else if (section === 'Desktop Entry' && /^Exec\s*=/.test(line)) {
    exec = line.replace(/^Exec\s*=\s*/, '');
  }
}
if (exec === null) fail('no Exec key in [Desktop Entry]');

// The string value: \s \n \t \r \\.
const value = exec.replace(/\\(.)/g, (all, c) => ({ s: ' ', n: '\n', t: '\t', r: '\r', '\\': '\\' })[c] ?? fail('bad escape ' + all));

const args = [];
let current = null;
for (let i = 0; i < value.length; i++) {
  const c = value[i];
  if (c === '"') {
    current = current ?? '';
    for (i++; i < value.length && value[i] !== '"'; i++) {
      if (value[i] === '\\') {
        const next = value[++i];
        if (!['"', '`', '$', '\\'].includes(next)) fail('bad escape inside quotes: \\' + next);
        current += next;
      } else {
        if (['`', '$'].includes(value[i])) fail('unescaped ' + value[i] + ' inside quotes');
        current += value[i];
      }
    }
    if (i >= value.length) fail('unterminated quote');
  } else if (c === ' ') {
    if (current !== null) args.push(current);
    current = null;
  } else {
    if ('\\"`$'.includes(c) || /[\t\n'><~|&;*?#()]/.test(c)) fail('reserved character ' + c + ' outside quotes');
    current = (current ?? '') + c;
  }
}
if (current !== null) args.push(current);
const out = args.map((a) => a.replace(/%(.)/g, (all, c) => (c === '%' ? '%' : fail('field code ' + all))));
if (out.length === 0) fail('empty Exec');
for (const a of out) console.log(JSON.stringify(a));
