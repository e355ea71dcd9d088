// Builds the dashboard's vendor modules into ../ui/vendor/ (or the folder given as the first
// argument): preact.js (Preact, hooks, htm, signals) and codemirror.js (the code editor, loaded
// only by the screens that edit rules and filters), minified, plus LICENSES.txt with the licence
// text of every package bundled. The output depends only on the pinned packages.
import { build } from "esbuild";
import { readFileSync, writeFileSync, mkdirSync, readdirSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2] ?? join(here, "..", "ui", "vendor");
mkdirSync(out, { recursive: true });

const bundled = new Set();
const recordPackages = {
  name: "record-packages",
  setup(b) {
    b.onLoad({ filter: /node_modules/ }, (args) => {
      const match = args.path.match(/node_modules\/((?:@[^/]+\/)?[^/]+)\//);
      if (match) bundled.add(match[1]);
      return undefined;
    });
  },
};

for (const name of ["preact", "codemirror"]) {
  await build({
    entryPoints: [join(here, `${name}.entry.js`)],
    outfile: join(out, `${name}.js`),
    bundle: true,
    format: "esm",
    minify: true,
    target: "es2022",
    legalComments: "none",
    charset: "utf8",
    plugins: [recordPackages],
    logLevel: "warning",
  });
}

const licences = [...bundled].sort().map((pkg) => {
  const dir = join(here, "node_modules", pkg);
  const meta = JSON.parse(readFileSync(join(dir, "package.json"), "utf8"));
  const file = readdirSync(dir).find((f) => /^(licen[sc]e|copying)/i.test(f));
  const text = file ? readFileSync(join(dir, file), "utf8").trim() : `License: ${meta.license}`;
  return `${pkg} ${meta.version}\n\n${text}\n`;
});
writeFileSync(join(out, "LICENSES.txt"),
  "The dashboard's vendor modules bundle these packages:\n\n" + licences.join("\n" + "-".repeat(72) + "\n\n"));
