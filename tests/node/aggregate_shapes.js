'use strict';
// The aggregate-shape test of tests/shapes/aggregate_shapes_test.cpp, run in
// DuckDB's official Node client (@duckdb/node-api, found through NODE_PATH),
// where libduckdb is loaded privately by duckdb.node. Both read their cases
// from tests/shapes/aggregate_shapes.json: the table, the streaming
// aggregates, the shapes and the uploads.
//
// For every shape, two tests, each in a child process of its own so a crash
// fails that shape alone:
//   StreamingAggregatesAnswerAsDuckDB/<shape>: with threads 1 and 4, every
//     streaming aggregate gives DuckDB's own aggregate's answer, row for row;
//   UploadsTakeTheRowsTheirStateIsGiven/<shape>: each upload stood in for the
//     aggregate answers or fails with a message, leaves the database usable,
//     and where every row reaches one state uploads the column's values.
//
// usage: node aggregate_shapes.js --extension FILE [--duckdb VERSION]
//                                 [--cases FILE] [--timeout SECONDS] [--jobs N] [SHAPE...]

const path = require('path');
const fs = require('fs');
const { progress, runIsolated, inOrder, writeOut, sqlLiteral } = require('./sql_runner.js');

const USAGE = 'usage: node aggregate_shapes.js --extension FILE [--duckdb VERSION] [--cases FILE] ' +
  '[--timeout SECONDS] [--jobs N] [SHAPE...]';
const TESTS = ['StreamingAggregatesAnswerAsDuckDB', 'UploadsTakeTheRowsTheirStateIsGiven'];

function parseArgs(argv) {
  const opts = {
    extension: '', duckdb: '', cases: path.join(__dirname, '..', 'shapes', 'aggregate_shapes.json'),
    timeout: 600, jobs: 1, child: '', names: [],
  };
  for (let i = 0; i < argv.length; ++i) {
    const arg = argv[i];
    const hasValue = i + 1 < argv.length;
    if (arg === '--extension' && hasValue) opts.extension = argv[++i];
    else if (arg === '--duckdb' && hasValue) opts.duckdb = argv[++i];
    else if (arg === '--cases' && hasValue) opts.cases = argv[++i];
    else if (arg === '--timeout' && hasValue) opts.timeout = Number(argv[++i]);
    else if (arg === '--jobs' && hasValue) opts.jobs = Number(argv[++i]);
    else if (arg === '--child' && hasValue) opts.child = argv[++i];
    else opts.names.push(arg);
  }
  return opts;
}

function loadCases(file) {
  const j = JSON.parse(fs.readFileSync(file, 'utf8'));
  return { table: j.table.map((line) => line + '\n').join(''), streaming: j.streaming, shapes: j.shapes, uploads: j.uploads };
}

function fill(text, f, x) {
  return text.split('{f}').join(f).split('{x}').join(x);
}

// ------------------------------------------------------------- in the child

// The connection's answers as the C++ test reads them: the first cell of a
// one-row result, as text (counts in decimal, booleans as true / false).
class Db {
  constructor(connection) {
    this.connection = connection;
  }

  async query(sql) {
    progress('at ' + sql.replace(/\s+/g, ' ').trim());
    return this.connection.runAndReadAll(sql);
  }

  async value(sql) {
    const v = (await this.query(sql)).getRows()[0][0];
    return v === null ? null : String(v);
  }
}

// Row for row, the answer DuckDB's own aggregate gives.
async function streamingAggregates(db, cases, shape, expect) {
  for (const threads of ['1', '4']) {
    await db.query(`SET threads = ${threads}`);
    for (const a of cases.streaming) {
      const ours = fill(shape.select, a.tavix, a.column);
      const theirs = fill(shape.select, a.native, a.column);
      const trace = `${ours} (threads=${threads})`;
      const count = await db.value(`SELECT count(*) FROM (${ours})`);
      const differ = await db.value(`SELECT count(*) FROM (${ours}) a FULL JOIN (${theirs}) b USING (k) ` +
        'WHERE a.r IS DISTINCT FROM b.r');
      expect(differ === '0', `${trace}: ${differ} rows differ from DuckDB's`);
      const want = await db.value(`SELECT count(*) FROM (${theirs})`);
      expect(count === want, `${trace}: ${count} rows, DuckDB's gives ${want}`);
    }
  }
}

// The uploads put exactly the rows a shape hands one state into the set the
// name names: where every row reaches one state, the set then holds the
// column's non-NULL values. Other shapes must answer or fail with a message,
// and leave the database usable.
async function uploads(db, cases, shape, expect) {
  for (const call of cases.uploads) {
    // Stand the call in for the aggregate: `{f}({x}...)` becomes the upload.
    let select = shape.select;
    const at = select.indexOf('{f}(');
    const close = select.indexOf(')', at);
    const args = select.slice(at + 4, close);
    const orderAt = args.indexOf(' ORDER BY');
    const order = orderAt >= 0 ? args.slice(orderAt) : '';
    let upload = fill(call, '', 'v');
    if (order) upload = upload.slice(0, -1) + order + upload.slice(-1);
    if (args.startsWith('DISTINCT ')) {
      const open = upload.indexOf('(') + 1;
      upload = upload.slice(0, open) + 'DISTINCT ' + upload.slice(open);
    }
    select = select.slice(0, at) + upload + select.slice(close + 1);
    try {
      await db.query(`SELECT count(*) FROM (${select})`);
    } catch (e) {
      expect(e && e.message !== '', `${select}: failed without a message`);
    }
    if (shape.one_state && call.startsWith('gpu_upload(')) {
      await db.query(select);
      const same = await db.value("SELECT gpu_sum_resident('u') = (SELECT sum(v) FROM t)");
      expect(same === 'true', `${select}: the uploaded set's sum is not the column's`);
    }
    const answer = await db.value('SELECT 42');
    expect(answer === '42', `${select}: SELECT 42 answered ${answer}`);
    await db.query("SELECT gpu_drop_resident('u')");
  }
}

async function runChild(opts) {
  const [test, name] = opts.child.split('/');
  const failures = [];
  const expect = (ok, message) => { if (!ok) failures.push(message); };
  try {
    const cases = loadCases(opts.cases);
    const shape = cases.shapes.find((s) => s.name === name);
    if (!shape) throw new Error(`no shape named ${name}`);
    const api = require('@duckdb/node-api');
    progress('at opening the database');
    const instance = await api.DuckDBInstance.create(':memory:', { allow_unsigned_extensions: 'true' });
    const db = new Db(await instance.connect());
    if (opts.duckdb) {
      const host = await db.value('SELECT version()');
      if (host !== 'v' + opts.duckdb) throw new Error(`the host is DuckDB ${host}, not v${opts.duckdb}`);
    }
    await db.query('LOAD ' + sqlLiteral(opts.extension));
    await db.query(cases.table);
    await (test === TESTS[0] ? streamingAggregates : uploads)(db, cases, shape, expect);
    progress('at closing the database');
    db.connection.closeSync();
    instance.closeSync();
  } catch (e) {
    failures.push(`unexpected error: ${e && e.message !== undefined ? e.message : e}`);
  }
  for (const f of failures) process.stderr.write(`FAIL ${opts.child}: ${f}\n`);
  progress(failures.length === 0 ? 'pass' : 'fail');
  progress('done');
  return failures.length === 0 ? 0 : 1;
}

// ------------------------------------------------------------ in the parent

async function runParent(opts) {
  const cases = loadCases(opts.cases);
  const unknown = opts.names.filter((n) => !cases.shapes.some((s) => s.name === n));
  if (unknown.length > 0) {
    process.stderr.write(`no shape named ${unknown.join(', ')}\n`);
    return 2;
  }
  const shapes = cases.shapes.filter((s) => opts.names.length === 0 || opts.names.includes(s.name));
  const tests = TESTS.flatMap((t) => shapes.map((s) => `${t}/${s.name}`));
  let passed = 0;
  let failed = 0;
  const run = async (k) => {
    const args = [__filename, '--child', tests[k], '--extension', opts.extension, '--cases', opts.cases];
    if (opts.duckdb) args.push('--duckdb', opts.duckdb);
    return { test: tests[k], ...(await runIsolated(args, {}, opts.timeout)) };
  };
  const finish = (result) => {
    const ok = !result.death && result.failed === 0 && result.passed === 1;
    if (!ok) writeOut(result);
    if (result.death) process.stderr.write(`FAIL ${result.test}: ${result.death} ${result.where}\n`);
    process.stdout.write(`${ok ? 'ok  ' : 'FAIL'} ${result.test}\n`);
    if (ok) ++passed;
    else ++failed;
  };
  await inOrder(tests.length, opts.jobs, run, finish);
  process.stdout.write(`${passed} passed, ${failed} failed\n`);
  return failed === 0 ? 0 : 1;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  if (!opts.extension || !(opts.timeout > 0) || !(opts.jobs >= 1)) {
    process.stderr.write(USAGE + '\n');
    return 2;
  }
  opts.extension = path.resolve(opts.extension);
  return opts.child ? runChild(opts) : runParent(opts);
}

main().then((code) => {
  // A child leaves at once, so a crash while the library unloads still shows.
  if (process.argv.includes('--child')) process.exit(code);
  process.exitCode = code;
});
