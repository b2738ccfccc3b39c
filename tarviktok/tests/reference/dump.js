// Writes the reference token ids of the corpus for one packaged tokenizer.
//   node dump.js <package> <special|plain> <out.json>
// "special": added tokens are split out (special-token parsing on);
// "plain": only the non-special added tokens are, the special ones are
// removed from the tokenizer first (special-token parsing off).
// Output: {"tokenizer_json": path, "corpus": [...], "ids": [[...], ...]}
"use strict";

const fs = require("fs");
const path = require("path");
const { build } = require("./corpus.js");

function main() {
  const [pkg, mode, out] = process.argv.slice(2);
  const mod = require(pkg);
  const { TokenizerLoader } = require("@lenml/tokenizers");
  const json = JSON.parse(JSON.stringify(mod.tokenizerJSON));
  if (mode === "plain") json.added_tokens = json.added_tokens.filter((t) => !t.special);
  const tok = TokenizerLoader.fromPreTrained({ tokenizerJSON: json, tokenizerConfig: mod.tokenizerConfig });
  const corpus = build();
  const ids = corpus.map((line) => Array.from(tok.encode(line, { add_special_tokens: false })));
  const tokenizerJson = require.resolve(pkg + "/models/tokenizer.json");
  const configJson = path.join(path.dirname(tokenizerJson), "tokenizer_config.json");
  fs.writeFileSync(out, JSON.stringify({ tokenizer_json: tokenizerJson, tokenizer_config: configJson, corpus, ids }));
}

try {
  main();
} catch (e) {
  // Only the message: the reference's sources stay out of our logs.
  process.stderr.write("reference dump failed: " + String(e && e.message).slice(0, 300) + "\n");
  process.exit(1);
}
