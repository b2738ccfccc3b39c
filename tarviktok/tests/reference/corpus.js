// The comparison corpus: hand-written lines of many kinds plus systematic
// variations (whitespace runs, number lengths, special-token texts glued to
// words). Deterministic: the same list on every run.
"use strict";

const base = [
  "Hello world",
  "Hello!!",
  "Hello!! How are you?",
  "Once upon a time, there was a little girl named Lily.",
  "The quick brown fox jumps over the lazy dog.",
  "She said, \"I can't believe it's already 5 o'clock!\"",
  "We'll see; they'd known, you're right, I'm sure, it's fine.",
  "THEY'LL SAY IT'S DONE. WE'VE SEEN IT'D WORK.",
  "A sentence with trailing spaces   ",
  "   Leading spaces before text",
  "Tabs\tbetween\twords\tand\ttabs",
  "Line one\nLine two\nLine three",
  "Windows line\r\nends\r\nhere",
  "Paragraph one.\n\nParagraph two.\n\n\nParagraph three.",
  "Mixed \t \n whitespace \n\t runs",
  "    four leading spaces",
  "word        many       spaces",
  "\n\nstarts with newlines",
  "ends with newlines\n\n",
  " ",
  "  ",
  "\n",
  "\t",
  "a",
  "I",
  "1",
  "12",
  "123",
  "1234",
  "12345",
  "1234567890",
  "3.14159265358979",
  "-42 +17 0x1F 0b1010 1e-9 6.02e23",
  "Prices: $1,299.99 and €45,00 or ¥10000",
  "Dates 2024-01-15, 15/01/2024 and 01.15.2024",
  "Phone +1 (555) 123-4567 ext. 89",
  "Version 2.6.6-rc1+build.42",
  "!!!???...,,,;;;:::",
  "----- ===== ***** ##### @@@@@",
  "(((nested))) [[[brackets]]] {{{braces}}}",
  "<<<>>> </> <!-- comment --> <br/>",
  "email@example.com https://example.org/path?q=1&r=2#frag",
  "C:\\Users\\name\\file.txt and /usr/local/bin/tool",
  "def fib(n):\n    return n if n < 2 else fib(n - 1) + fib(n - 2)",
  "for (int i = 0; i < 10; ++i) { sum += a[i] * b[i]; }",
  "#include <vector>\nint main() { std::vector<int> v{1, 2, 3}; return v.size(); }",
  "const x = await fetch(url).then(r => r.json());",
  "SELECT id, name FROM users WHERE age >= 18 ORDER BY name;",
  "if x == 0 && y != 1 || z <= 2 { return; }",
  "{\"key\": \"value\", \"list\": [1, 2, 3], \"nested\": {\"a\": null}}",
  "    indented code line with four spaces",
  "\tindented with a tab",
  "snake_case_name camelCaseName PascalCaseName kebab-case-name",
  "HTTPServerError XMLHttpRequest iPhone eBay McDonald's",
  "ALL CAPS SENTENCE WITH WORDS",
  "mIxEd CaSe TeXt",
  "Café résumé naïve façade jalapeño",
  "Ångström Øresund Ærøskøbing",
  "Straße größer Äpfel Öl Übung",
  "Ça va? Où est la bibliothèque? Très bien!",
  "¿Dónde está el baño? ¡Qué sorpresa!",
  "Język polski: zażółć gęślą jaźń",
  "Čeština: příliš žluťoučký kůň úpěl ďábelské ódy",
  "Română: științe și tehnologie",
  "Türkçe: İstanbul'da ılık bir gün",
  "Ελληνικά: Η γρήγορη καφέ αλεπού",
  "Русский: Съешь же ещё этих мягких французских булок",
  "Українська: Чуєш їх, доцю, га?",
  "עברית: שלום עולם",
  "العربية: مرحبا بالعالم",
  "فارسی: سلام دنیا",
  "हिन्दी: नमस्ते दुनिया",
  "বাংলা: হ্যালো বিশ্ব",
  "ไทย: สวัสดีชาวโลก",
  "Tiếng Việt: Xin chào thế giới",
  "中文：你好，世界！这是一个测试。",
  "我爱自然语言处理和机器学习",
  "日本語：こんにちは世界。カタカナとひらがな。",
  "東京都渋谷区",
  "한국어: 안녕하세요 세계",
  "Mixed 中文 and English 混合 text",
  "数字123和字母abc混合",
  "「引用」『二重』【括弧】",
  "、。，！？：；",
  "emoji 😀😃😄😁 smile",
  "👨‍👩‍👧‍👦 family 🏳️‍🌈 flag 👍🏽 thumbs",
  "🎉🎊🎈 party 🚀 rocket 🌍 earth",
  "♠♥♦♣ ★☆ ✓✗ → ← ↑ ↓ ∞ ≈ ≠ ≤ ≥",
  "∑∏∫√∂ α β γ δ ε π σ ω",
  "x² + y³ = z⁴, H₂O, ½ ¾ ⅓",
  "™ © ® § ¶ † ‡ • …",
  "«quotes» „German“ “curly” ‘single’",
  "em—dash en–dash minus−sign",
  "non\u00a0breaking\u00a0space",
  "zero\u200bwidth\u200bspace",
  "soft\u00adhyphen",
  "ideographic\u3000space",
  "\u2581already marked\u2581text",
  "Ġ literal G-dot and Ċ",
  "control\u0001char\u0007bell",
  "a\u0301 combining acute, e\u0308 diaeresis",
  "ﬁ ligature ﬀ ﬂ",
  "ＦＵＬＬＷＩＤＴＨ ｌｅｔｔｅｒｓ １２３",
  "half-width ｶﾀｶﾅ",
  "The year 1999 and 2000 and 2024.",
  "1,000,000 people and 3.5% growth",
  "0000000000000000",
  "99999999999999999999",
  "123abc456def",
  "a1b2c3d4e5",
  "i'm I'M you'RE we'Ve he'd SHE'LL it's",
  "don't won't can't shouldn't",
  "rock 'n' roll 'tis 'twas",
  "''''''''",
  "\"\"\"\"",
  "```python\nprint('hi')\n```",
  "| col1 | col2 |\n|------|------|\n| a    | b    |",
  "- item one\n- item two\n  - nested item",
  "1. first\n2. second\n3. third",
  "**bold** _italic_ ~~strike~~ `code`",
  "> quoted line\n>> nested quote",
  "Hello<s>world</s>again",
  "<s> at start",
  "at end </s>",
  "<unk> unknown",
  "<|begin_of_text|>Hello<|eot_id|>",
  "<|start_header_id|>user<|end_header_id|>\n\nHi!<|eot_id|>",
  "<|im_start|>system\nYou are helpful.<|im_end|>\n<|im_start|>user\nHi<|im_end|>",
  "<|endoftext|>",
  "<think>\nreasoning here\n</think>\n\nanswer",
  "<start_of_turn>user\nHello<end_of_turn>\n<start_of_turn>model\n",
  "<bos><eos><pad>",
  "<|im_start|><|im_start|><|im_end|>",
  "text<|im_end|>text",
  "<|im_sta",
  "<|im_end",
  "<<|im_end|>>",
  "< s > < / s >",
  "<0x41> literal byte text",
  "Supercalifragilisticexpialidocious",
  "Pneumonoultramicroscopicsilicovolcanoconiosis",
  "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "abababababababababababababab",
  "the the the the the the the the",
  "Ellipsis... and more.... and more.....",
  "Question?! Exclamation!? Interrobang‽",
  "Mr. Smith went to Washington D.C. on Jan. 5th.",
  "e.g. i.e. etc. vs. a.m. p.m.",
  "N/A TBD FYI ASAP",
  "#hashtag @mention $TICKER %percent ^caret &amp;",
  "key=value; other_key=\"quoted value\"",
  "path/to/some/file.tar.gz",
  "~/.config/app/settings.json",
  "2 + 2 = 4; 10 / 3 ≈ 3.333",
  "f(x) = ax^2 + bx + c",
  "O(n log n) vs O(n^2)",
  "tab\tat\tevery\tword\tend\t",
  "space then tab \tthen text",
  "newline then space\n text",
  "carriage\rreturn alone",
  "form\ffeed and vertical\vtab",
  "Hello, world! Hello, world! Hello, world!",
  "It was the best of times, it was the worst of times.",
  "To be, or not to be, that is the question.",
  "All happy families are alike; each unhappy family is unhappy in its own way.",
  "In the beginning God created the heaven and the earth.",
  "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.",
];

const specials = [
  "<s>", "</s>", "<unk>", "<|begin_of_text|>", "<|end_of_text|>", "<|eot_id|>", "<|im_start|>",
  "<|im_end|>", "<|endoftext|>", "<think>", "<start_of_turn>", "<end_of_turn>", "<bos>", "<eos>",
];
const words = ["Hello", "world", "42", "中文", "naïve", "🙂", "x"];
const spaces = [" ", "  ", "   ", "\t", "\n", "\n\n", " \n", "\n ", "\t\t", "    ", "\r\n"];

function build() {
  const out = [...base];
  // Whitespace runs between and around words.
  for (const s of spaces) {
    out.push(`alpha${s}beta`);
    out.push(`${s}gamma`);
    out.push(`delta${s}`);
    out.push(`1${s}2`);
  }
  // Digit runs of every length up to 12, alone and inside text.
  let digits = "";
  for (let i = 1; i <= 12; i++) {
    digits += String(i % 10);
    out.push(digits);
    out.push(`v${digits}x`);
    out.push(` ${digits}.`);
  }
  // Special-token texts glued to words and spaces.
  for (const sp of specials) {
    for (const w of words.slice(0, 4)) {
      out.push(`${w}${sp}${w}`);
      out.push(`${sp} ${w}`);
    }
    out.push(sp);
    out.push(`${sp}${sp}`);
  }
  // Punctuation runs of growing length.
  for (const p of [".", "!", "?", ",", "-", "=", "*", "/", "'", "\""]) {
    for (const n of [1, 2, 3, 5, 8]) out.push(`word${p.repeat(n)} next`);
  }
  // Mixed-script pairs.
  const pieces = ["abc", "ÄÖÜ", "日本", "한글", "Ωμέγα", "😀", "123", "!?", " "];
  for (const a of pieces) for (const b of pieces) out.push(a + b + a);
  return out;
}

module.exports = { build };
