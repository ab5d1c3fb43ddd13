// Validates GraphQL documents against the services' published schemas.
//
//   node check.mjs <node_modules folder> <documents.json> [<service>=<schema file> ...]
//
// A schema file given for a service is a gzip-compressed introspection answer
// (Shopify's comes that way); GitHub's schema comes from its npm package.
// documents.json is a list of {"service", "name", "document"}. Each document
// must parse, hold exactly one operation, and pass graphql-js's validation
// rules against its service's schema. Prints one line per document and every
// error with its place in the document; exits with 1 when any document fails.
import { readFileSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [modules, documentsFile, ...schemaFiles] = process.argv.slice(2);
if (!modules || !documentsFile) {
  console.error('usage: node check.mjs <node_modules folder> <documents.json> [<service>=<schema.json.gz> ...]');
  process.exit(2);
}
const require = createRequire(join(modules, 'index.js'));
const { buildClientSchema, parse, validate, Kind } = require('graphql');

// A schema from an introspection answer, with or without its "data" wrapper.
function fromIntrospection(text) {
  const answer = JSON.parse(text);
  return buildClientSchema(answer.data ?? answer);
}

// One loader per service, called only when a document of that service is
// checked; schema files named on the command line add theirs. GitHub's introspection form
// is read rather than its SDL file, which has defined some fields twice.
const schemaLoaders = {
  github: () =>
    fromIntrospection(readFileSync(join(modules, '@octokit/graphql-schema/schema.json'), 'utf8')),
};
for (const given of schemaFiles) {
  const [service, file] = given.split(/=(.*)/s);
  schemaLoaders[service] = () => fromIntrospection(gunzipSync(readFileSync(file)).toString('utf8'));
}
const schemas = new Map();
function schemaOf(service) {
  if (!schemas.has(service)) {
    const load = schemaLoaders[service];
    if (!load) throw new Error(`no schema known for service "${service}"`);
    schemas.set(service, load());
  }
  return schemas.get(service);
}

function problemsOf({ service, document }) {
  let ast;
  try {
    ast = parse(document);
  } catch (error) {
    return [error];
  }
  const operations = ast.definitions.filter((d) => d.kind === Kind.OPERATION_DEFINITION);
  if (operations.length !== 1) {
    return [new Error(`expected one operation, found ${operations.length}`)];
  }
  return validate(schemaOf(service), ast);
}

const documents = JSON.parse(readFileSync(documentsFile, 'utf8'));
if (!Array.isArray(documents) || documents.length === 0) {
  console.error('check-graphql-documents: no documents to check');
  process.exit(1);
}
let failed = 0;
for (const entry of documents) {
  const label = `${entry.service} ${entry.name}`;
  let problems;
  try {
    problems = problemsOf(entry);
  } catch (error) {
    problems = [error];
  }
  if (problems.length === 0) {
    console.log(`ok      ${label}`);
    continue;
  }
  ++failed;
  console.log(`FAILED  ${label}`);
  for (const problem of problems) {
    const where = (problem.locations ?? []).map((l) => `line ${l.line}, column ${l.column}`);
    console.log(`        ${problem.message}${where.length ? ` (${where.join('; ')})` : ''}`);
  }
}
console.log(`check-graphql-documents: ${documents.length - failed} of ${documents.length} documents valid`);
process.exit(failed === 0 ? 0 : 1);
