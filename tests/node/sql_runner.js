'use strict';
// Runs the .test files of tests/sql inside DuckDB's official Node client
// (@duckdb/node-api, found through NODE_PATH), where libduckdb is loaded
// privately by duckdb.node: the host the extension must also survive. The
// format and its meaning are those of tests/sql_runner/sql_runner.cpp:
// statement ok, statement error [message part], query <letters> [rowsort],
// onlyif / skipif cpu|metal, one fresh in-memory database per file, and the
// closing "N passed, M failed" line.
//
// Every file runs in a child process of its own, with the file's
// "# env: NAME=VALUE" settings (the extension reads them once per process).
// A child that dies by a signal, or runs out of time, fails its file with the
// record it was running; the next file runs regardless.
//
// usage: node sql_runner.js --extension FILE [--duckdb VERSION]
//                           [--timeout SECONDS] [--jobs N] TEST...

const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');

const USAGE = 'usage: node sql_runner.js --extension FILE [--duckdb VERSION] [--timeout SECONDS] [--jobs N] TEST...';
// The child reports its progress here, one line per event, written
// synchronously so the line is out before a crash can lose it.
const PROGRESS_FD = 3;

function parseArgs(argv) {
  const opts = { extension: '', duckdb: '', timeout: 600, jobs: 1, child: false, files: [] };
  for (let i = 0; i < argv.length; ++i) {
    const arg = argv[i];
    const hasValue = i + 1 < argv.length;
    if (arg === '--extension' && hasValue) opts.extension = argv[++i];
    else if (arg === '--duckdb' && hasValue) opts.duckdb = argv[++i];
    else if (arg === '--timeout' && hasValue) opts.timeout = Number(argv[++i]);
    else if (arg === '--jobs' && hasValue) opts.jobs = Number(argv[++i]);
    else if (arg === '--child') opts.child = true;
    else opts.files.push(arg);
  }
  return opts;
}

// ---------------------------------------------------------------- the format

function parse(file) {
  const text = fs.readFileSync(file, 'utf8');
  // As std::getline reads: a final line break ends the last line, no more.
  const lines = (text.endsWith('\n') ? text.slice(0, -1) : text).split('\n').map((l) => l.replace(/[\r \t]+$/, ''));
  const records = [];
  let i = 0;
  while (i < lines.length) {
    const head = lines[i];
    if (head === '' || head[0] === '#') {
      ++i;
      continue;
    }
    const r = { kind: '', line: 0, rowsort: false, sql: '', expected: [], onlyif: '', skipif: '' };
    while (lines[i].startsWith('onlyif ') || lines[i].startsWith('skipif ')) {
      r[lines[i][0] === 'o' ? 'onlyif' : 'skipif'] = lines[i].slice(7);
      if (++i >= lines.length) throw new Error(`${file}: condition without a record`);
    }
    const line = lines[i];
    r.line = i + 1;
    const [w1, w2, w3] = line.trim().split(/\s+/);
    if (w1 === 'statement' && w2 === 'ok') r.kind = 'ok';
    else if (w1 === 'statement' && w2 === 'error') r.kind = 'error';
    else if (w1 === 'query') {
      r.kind = 'query';
      r.rowsort = w3 === 'rowsort';
    } else throw new Error(`${file}:${i + 1}: unknown record '${line}'`);
    ++i;
    while (i < lines.length && lines[i] !== '' && lines[i] !== '----') r.sql += lines[i++] + '\n';
    if (i < lines.length && lines[i] === '----') {
      ++i;
      while (i < lines.length && lines[i] !== '') r.expected.push(lines[i++]);
    }
    if (r.sql === '') throw new Error(`${file}:${r.line}: record without SQL`);
    records.push(r);
  }
  return records;
}

function envOf(file) {
  const env = {};
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const m = /^# env: ([^=]+)=(.*?)\r?$/.exec(line);
    if (m) env[m[1]] = m[2];
  }
  return env;
}

// ------------------------------------------------------- one file, one child

function sqlLiteral(text) {
  return `'${text.replace(/'/g, "''")}'`;
}

// The rows as text, cell by cell as the C++ runner reads them through the C
// API: integers in decimal, strings as they are, NULL as null, the types the
// C API casts through DuckDB's own cast to VARCHAR (so doubles read 1e+20,
// nan, -0.0 as there), and the empty string for the types it reads no text
// for (lists, structs, UUID, ...), so both runners pass and fail alike. The
// values to cast go back to DuckDB as one list per column, in one statement.
async function textRows(api, connection, reader) {
  const T = api.DuckDBTypeId;
  const decimalText = new Set([T.TINYINT, T.SMALLINT, T.INTEGER, T.BIGINT, T.UTINYINT, T.USMALLINT, T.UINTEGER,
    T.UBIGINT, T.HUGEINT, T.UHUGEINT, T.VARCHAR]);
  const castText = new Set([T.BOOLEAN, T.FLOAT, T.DOUBLE, T.DATE, T.TIMESTAMP, T.DECIMAL, T.TIME, T.INTERVAL,
    T.BLOB]);
  const types = reader.columnTypes();
  const columns = reader.getColumns();
  const rowCount = reader.currentRowCount;
  const text = columns.map((values, c) => {
    const id = types[c].typeId;
    if (castText.has(id)) return null;
    const textOf = decimalText.has(id) ? String : () => '';
    return values.map((v) => (v === null ? null : textOf(v)));
  });
  const cast = types.map((_, c) => c).filter((c) => text[c] === null);
  if (cast.length > 0 && rowCount > 0) {
    const sql = 'SELECT ' + cast.map((_, k) => `CAST($${k + 1} AS VARCHAR[])`).join(', ');
    const lists = cast.map((c) => api.listValue(columns[c]));
    const listTypes = cast.map((c) => api.LIST(types[c]));
    const casted = (await connection.runAndReadAll(sql, lists, listTypes)).getRowsJS()[0];
    cast.forEach((c, k) => { text[c] = casted[k]; });
  }
  const rows = [];
  for (let r = 0; r < rowCount; ++r) rows.push(text.map((column) => column[r]));
  return rows;
}

function render(row, sep) {
  return row.map((v) => (v === null ? 'NULL' : v)).join(sep);
}

// '' when the rows match, else a description.
function compare(record, rows) {
  const actual = [];
  const expected = [];
  const n = Math.max(rows.length, record.expected.length);
  for (let k = 0; k < n; ++k) {
    const exp = k < record.expected.length ? record.expected[k] : null;
    const sep = exp !== null && !exp.includes('\t') ? ' ' : '\t';
    if (k < rows.length) actual.push(render(rows[k], sep));
    if (exp !== null) expected.push(exp);
  }
  if (record.rowsort) {
    actual.sort();
    expected.sort();
  }
  if (actual.length === expected.length && actual.every((a, k) => a === expected[k])) return '';
  let msg = 'expected:\n';
  for (const e of expected) msg += `  ${e}\n`;
  msg += 'actual:\n';
  for (const a of actual) msg += `  ${a}\n`;
  return msg;
}

async function runChild(opts) {
  const file = opts.files[0];
  let passed = 0;
  let failed = 0;
  try {
    progress('at opening the database');
    const records = parse(file);
    const api = require('@duckdb/node-api');
    const instance = await api.DuckDBInstance.create(':memory:', { allow_unsigned_extensions: 'true' });
    const connection = await instance.connect();
    if (opts.duckdb) {
      const host = (await connection.runAndReadAll('SELECT version()')).getRows()[0][0];
      if (host !== 'v' + opts.duckdb) throw new Error(`the host is DuckDB ${host}, not v${opts.duckdb}`);
    }
    progress('at loading the extension');
    await connection.run('LOAD ' + sqlLiteral(opts.extension));
    const info = (await connection.runAndReadAll('SELECT gpu_build_info()')).getRows()[0][0];
    const backend = info.includes(' runtime=metal') ? 'metal' : 'cpu';
    for (const r of records) {
      if ((r.onlyif !== '' && r.onlyif !== backend) || r.skipif === backend) continue;
      progress(`record ${r.line}`);
      let failure = '';
      try {
        if (r.kind === 'query') {
          failure = compare(r, await textRows(api, connection, await connection.runAndReadAll(r.sql)));
        } else {
          await connection.run(r.sql);
          if (r.kind === 'error') failure = 'statement succeeded but an error was expected';
        }
      } catch (e) {
        const message = e && e.message !== undefined ? e.message : String(e);
        if (r.kind !== 'error') {
          failure = 'unexpected error: ' + message;
        } else if (r.expected.length > 0) {
          const want = r.expected.join('\n');
          if (!message.includes(want)) failure = `error message\n  ${message}\ndoes not contain\n  ${want}`;
        }
      }
      if (failure === '') {
        ++passed;
        progress('pass');
      } else {
        ++failed;
        progress('fail');
        process.stderr.write(`FAIL ${file}:${r.line}\n${r.sql}${failure}\n\n`);
      }
    }
    progress('at closing the database');
    connection.closeSync();
    instance.closeSync();
  } catch (e) {
    ++failed;
    progress('fail');
    process.stderr.write(`FAIL ${file}: ${e && e.message !== undefined ? e.message : e}\n`);
  }
  progress('done');
  return failed === 0 ? 0 : 1;
}

// ------------------------------------------------------- children, in order
// Shared with aggregate_shapes.js, whose shapes run in children the same way.

// In a child: one progress line, out before whatever follows can crash. The
// lines "pass", "fail" and "done" count; any other names where the child is.
function progress(line) {
  try {
    fs.writeSync(PROGRESS_FD, line + '\n');
  } catch (e) { /* not run as a child */ }
}

// Runs this Node on `args` in a child with `env` added. Resolves to the
// counts the child reported, where it was last, its output (kept, to be
// shown when it failed) and `death`: '' when the child ended on its own
// after "done", else what ended it (a signal, the time limit, an exit).
function runIsolated(args, env, timeout) {
  return new Promise((resolve) => {
    const child = childProcess.spawn(process.execPath, args, {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe', 'pipe'],
    });
    const out = [];
    child.stdout.on('data', (c) => out.push([process.stdout, c]));
    child.stderr.on('data', (c) => out.push([process.stderr, c]));
    const result = { passed: 0, failed: 0, where: 'at starting the process', out, death: '' };
    let done = false;
    let pending = '';
    child.stdio[PROGRESS_FD].on('data', (chunk) => {
      const lines = (pending + chunk).split('\n');
      pending = lines.pop();
      for (const line of lines) {
        if (line === 'pass') ++result.passed;
        else if (line === 'fail') ++result.failed;
        else if (line === 'done') done = true;
        else result.where = line;
      }
    });
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, timeout * 1000);
    // 'close' waits for the pipes, so every progress line is in.
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      if (timedOut) result.death = `timed out after ${timeout} s`;
      else if (signal) result.death = `the process died by ${signal}`;
      else if (!done || code > 1) result.death = `the process exited with code ${code}`;
      resolve(result);
    });
  });
}

// Runs tasks 0..count-1, `jobs` at a time, and hands each result to
// `finish` in task order, whatever order they end in.
async function inOrder(count, jobs, run, finish) {
  jobs = Math.max(1, Math.floor(jobs) || 1);
  const results = new Array(count);
  let next = 0;
  let shown = 0;
  const worker = async () => {
    while (next < count) {
      const k = next++;
      results[k] = await run(k);
      while (shown < count && results[shown]) finish(results[shown++]);
    }
  };
  await Promise.all(Array.from({ length: jobs }, worker));
}

function writeOut(result) {
  for (const [stream, chunk] of result.out) stream.write(chunk);
}

// ------------------------------------------------------------------ the parent

async function runParent(opts) {
  let passed = 0;
  let failed = 0;
  const run = async (k) => {
    const file = opts.files[k];
    const args = [__filename, '--child', '--extension', opts.extension];
    if (opts.duckdb) args.push('--duckdb', opts.duckdb);
    const result = await runIsolated([...args, file], envOf(file), opts.timeout);
    return { file, ...result };
  };
  const finish = (result) => {
    // As ctest shows a test's output: only when it failed.
    if (result.death || result.failed > 0) writeOut(result);
    if (result.death) {
      ++result.failed;
      if (result.where.startsWith('record ')) {
        const line = Number(result.where.slice(7));
        let sql = '';
        try {
          sql = (parse(result.file).find((r) => r.line === line) || { sql: '' }).sql;
        } catch (e) { /* the child reported it */ }
        process.stderr.write(`FAIL ${result.file}:${line}: ${result.death} while running this record\n${sql}\n`);
      } else {
        process.stderr.write(`FAIL ${result.file}: ${result.death} ${result.where}\n`);
      }
    }
    process.stdout.write(`${result.file}: ${result.passed} passed, ${result.failed} failed\n`);
    passed += result.passed;
    failed += result.failed;
  };
  await inOrder(opts.files.length, opts.jobs, run, finish);
  process.stdout.write(`${passed} passed, ${failed} failed\n`);
  return failed === 0 ? 0 : 1;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  if (!opts.extension || opts.files.length === 0 || !(opts.timeout > 0) || !(opts.jobs >= 1)) {
    process.stderr.write(USAGE + '\n');
    return 2;
  }
  opts.extension = path.resolve(opts.extension);
  return opts.child ? runChild(opts) : runParent(opts);
}

module.exports = { progress, runIsolated, inOrder, writeOut, sqlLiteral };

if (require.main === module) {
  main().then((code) => {
    // A child leaves at once: nothing it holds may keep it waiting, and a
    // crash while the library unloads still shows as a signal.
    if (process.argv.includes('--child')) process.exit(code);
    process.exitCode = code;
  });
}
