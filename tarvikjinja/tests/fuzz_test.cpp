// Small random templates inside the supported language render exactly as
// the reference renders them (or fail on both sides). The generator is
// seeded, so every run checks the same templates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "reference_support.hpp"

namespace {

// Builds template source by random recursive descent: block strings statements together, statement
// opens nested blocks, and the expression methods fill the tags. int_vars_, str_vars_ and
// loop_depth_ track what is in scope, so expressions can use it. The random state carries on from
// one template to the next, so adding or removing a single pick changes everything generated after
// it.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Resets the state of one template. rng_ runs on, and loop_depth_ needs no reset because each
  // loop brings it back down itself.
  std::string template_text() {
    ns_ = pick(3) == 0;
    int_vars_.clear();
    str_vars_.clear();
    set_count_ = 0;
    std::string out = ns_ ? "{% set ns = namespace(cnt=0, txt='') %}" : "";
    out += block(0, 2 + pick(3));
    // Prints the namespace last, so that changes made to it inside loops show up in the compared
    // text.
    if (ns_) out += "[{{ ns.cnt }}|{{ ns.txt }}]";
    return out;
  }

 private:
  // Gives 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // Returns a reference into v, which must not be empty. Some callers pass a temporary vector, so
  // the result has to be copied or joined within the same expression.
  template <class T>
  const T& one(const std::vector<T>& v) {
    return v[static_cast<std::size_t>(pick(static_cast<int>(v.size())))];
  }
  // One time in four, open and close add the dash that strips whitespace beside the tag:
  // open("{%") gives "{%- " and close("%}") gives " -%}".
  std::string open(const char* o) { return std::string(o) + (pick(4) == 0 ? "-" : "") + " "; }
  std::string close(const char* c) { return std::string(pick(4) == 0 ? " -" : " ") + c; }
  std::string tag(const std::string& body) { return open("{%") + body + close("%}"); }
  std::string small() { return std::to_string(pick(13)); }

  // d is the nesting still allowed; each operator passes d - 1, so the recursion ends at a leaf.
  // Callers pass at most 2, hence at most four leaves. The largest leaf is 15 (xs|sum), so even 15
  // * 15 * 15 * 15 = 50625 is far from overflow.
  std::string int_expr(int d) {
    // The xs index runs from -5 to 4, exactly the valid range for its five elements.
    std::vector<std::string> leaf = {small(), "-" + small(), "n", "m", "z", "xs|length", "s|length", "ws|length",
                                     "xs[" + std::to_string(pick(10) - 5) + "]", "d.n", "d['n']", "xs|first",
                                     "xs|last", "xs|sum", "[1, 2, 3]|length", "s.find('b')", "t.count('l')",
                                     "'12'|int", "msgs|length", "(m|abs)"};
    for (const auto& v : int_vars_) leaf.push_back(v);
    // The loop variable exists only inside a for body, so these leaves are offered only there.
    if (loop_depth_ > 0) {
      leaf.push_back("loop.index");
      leaf.push_back("loop.index0");
      leaf.push_back("loop.length");
      leaf.push_back("loop.revindex");
    }
    if (d <= 0 || pick(3) == 0) return one(leaf);
    static const std::vector<std::string> ops = {" + ", " - ", " * ", " // ", " % "};
    return "(" + int_expr(d - 1) + one(ops) + int_expr(d - 1) + ")";
  }

  // Covers quotes within quotes, multi-byte characters, an escape the template lexer must decode
  // (backslash and n), and an opening delimiter that has to stay plain text inside a string.
  std::string str_literal() {
    static const std::vector<std::string> lits = {"'x'", "\"y z\"", "''", "'Ä ö'", "'a\\nb'", "'{{'", "'B'",
                                                  "\"it's\"", "' pad '"};
    return one(lits);
  }

  // Works like int_expr: a leaf when d runs out or one time in three, else a form built from
  // smaller expressions.
  std::string str_expr(int d) {
    std::vector<std::string> leaf = {str_literal(), "s", "t", "u", "d.k", "d['k']", "msgs[" + std::to_string(pick(2)) + "].role",
                                     "ws|join(', ')", "xs|join('-')", "msgs|map(attribute='content')|join(',')",
                                     "ws|reverse|join", "ws|sort|join", "ws|map('upper')|join",
                                     "msgs|selectattr('role', 'equalto', 'user')|map(attribute='content')|join",
                                     "(none ~ 'x')", "nothing|default('dd')", "d.k|default('dd')",
                                     "d|dictsort|map('last')|join",
                                     "ws|map('lower')|unique|join", "(ws|first ~ ws|last)", "t[::-1]",
                                     "u|indent(2)", "(s|replace(' ', '_'))", "msgs|map(attribute='role')|first"};
    for (const auto& v : str_vars_) leaf.push_back(v);
    if (d <= 0 || pick(3) == 0) return one(leaf);
    switch (pick(13)) {
      case 0: return "(" + str_expr(d - 1) + " + " + str_expr(d - 1) + ")";
      case 1: return "(" + str_expr(d - 1) + " ~ " + int_expr(d - 1) + ")";
      case 2: return str_expr(d - 1) + "|" + one(std::vector<std::string>{"upper", "lower", "trim", "title", "capitalize"});
      // The operand may end in a filter, so the parentheses make the method apply to the whole of
      // it.
      case 3: return "(" + str_expr(d - 1) + ")." + one(std::vector<std::string>{"strip()", "lstrip()", "rstrip()", "upper()",
                                                                          "lower()", "strip('x ')"});
      case 4: return "(" + str_expr(d - 1) + ").replace('a', '-')";
      case 5: {
        // A bound is left out one time in three, else lies between -4 and 4, so slices can start
        // or end beyond short strings.
        auto idx = [&]() { return pick(3) == 0 ? std::string() : std::to_string(pick(9) - 4); };
        std::string sl = "[" + idx() + ":" + idx();
        // The step may be empty, as in [1:3:], but is never 0, which Python slicing rejects.
        if (pick(2) == 0) sl += ":" + one(std::vector<std::string>{"1", "2", "-1", "-2", ""});
        return "(" + str_expr(d - 1) + ")" + sl + "]";
      }
      case 6: return "(" + str_expr(d - 1) + ").split(' ')|join('+')";
      case 7: return "(" + str_expr(d - 1) + " if " + bool_expr(d - 1) + " else " + str_expr(d - 1) + ")";
      case 8: return int_expr(d - 1) + "|string";
      case 9: return "(" + str_expr(d - 1) + " * " + std::to_string(pick(4)) + ")";
      // bool_expr can return a bare "not ...", which binds more loosely than ~, so it needs
      // parentheses of its own.
      case 10: return "(" + str_expr(d - 1) + " ~ (" + bool_expr(d - 1) + "))";
      case 11: return "[" + str_expr(d - 1) + ", " + str_expr(d - 1) + "]|join('/')";
      default: return "{'a': " + str_expr(d - 1) + "}.a";
    }
  }

  std::string bool_expr(int d) {
    std::vector<std::string> leaf = {"b", "c", "true", "false", "('k' in d)", "(3 in xs)", "n is odd", "m is even",
                                     "s is string", "nothing is defined", "n is defined", "xs is iterable",
                                     "d is mapping", "b is true", "c is false", "s.startswith('a')",
                                     "t.endswith('d')", "n is divisibleby 3", "nothing is none", "none is none",
                                     "d.k is not none"};
    if (d <= 0 || pick(3) == 0) return one(leaf);
    static const std::vector<std::string> cmps = {" == ", " != ", " < ", " > ", " <= ", " >= "};
    switch (pick(7)) {
      case 0: return "(" + int_expr(d - 1) + one(cmps) + int_expr(d - 1) + ")";
      case 1: return "(" + str_expr(d - 1) + one(cmps) + str_expr(d - 1) + ")";
      case 2: return "(" + str_expr(d - 1) + " in " + str_expr(d - 1) + ")";
      case 3: return "not " + bool_expr(d - 1);
      case 4: return "(" + bool_expr(d - 1) + " and " + bool_expr(d - 1) + ")";
      case 5: return "(" + bool_expr(d - 1) + " or " + bool_expr(d - 1) + ")";
      // The divisor is 1 to 4, never zero.
      default: return "(" + int_expr(d - 1) + " is divisibleby " + std::to_string(1 + pick(4)) + ")";
    }
  }

  std::string output() {
    std::string e;
    switch (pick(8)) {
      case 0: e = int_expr(2); break;
      // Without an else branch, a false condition leaves an undefined value to print.
      case 6: e = "(" + str_expr(2) + " if " + bool_expr(1) + ")"; break;
      // A tojson result is written on its own: the reference's result is
      // markup, which HTML-escapes plain text concatenated with it.
      case 7: e = one(std::vector<std::string>{"d|tojson", "msgs|tojson", "t|tojson", "xs|tojson(indent=2)",
                                               "{'z': [1, 'é<'], 'a': none}|tojson", "(" + str_expr(1) + ")|tojson"});
        break;
      case 1: e = bool_expr(2); break;
      // True division gives a float, so this checks number formatting: 7 / 2 prints 3.5 and 4 / 2
      // prints 2.0. The divisor is 1 to 8.
      case 2: e = "(" + int_expr(1) + " / " + std::to_string(1 + pick(8)) + ")"; break;
      // In Jinja, and and or return one of their operands, not a boolean: (0 and 'x') prints 0.
      case 3: e = "(" + int_expr(1) + " and " + str_expr(1) + ")"; break;
      case 4: e = "(" + str_expr(1) + " or " + int_expr(1) + ")"; break;
      default: e = str_expr(3); break;
    }
    return open("{{") + e + close("}}");
  }

  // No piece holds an opening brace, so joined pieces cannot start a tag by accident. The closing
  // delimiters and mixed line ends must pass through as text.
  std::string text() {
    static const std::vector<std::string> texts = {"a", " ", "\n", "  \n  ", "x y", "é", "\n\n", "}}", "%}", "#",
                                                   "\r\n", " \t\r\n "};
    return one(texts);
  }

  std::string statement(int depth) {
    // From depth 2 on, only text, output and comments are chosen, which ends the nesting.
    const int k = depth >= 2 ? pick(4) : pick(9);
    switch (k) {
      case 0:
      case 1: return text();
      case 2: return output();
      case 3: {
        const std::string comment = pick(2) ? "{# note #}" : (pick(2) ? "{#- note #}" : "{# note -#}");
        return comment;
      }
      case 4: {
        std::string out = tag("if " + bool_expr(2)) + block(depth + 1, 1 + pick(3));
        if (pick(2)) out += tag("elif " + bool_expr(2)) + block(depth + 1, 1 + pick(2));
        if (pick(2)) out += tag("else") + block(depth + 1, 1 + pick(2));
        return out + tag("endif");
      }
      case 5:
      case 6: {
        std::string head, var;
        bool int_var = false;
        // The depth in the name keeps an inner loop from hiding the outer one's variable: v0
        // outside, v1 inside.
        const std::string name = "v" + std::to_string(depth);
        switch (pick(5)) {
          case 0: head = "for " + name + " in xs"; int_var = true; break;
          // ws holds one 'B', so the filter leaves two of its three items.
          case 1: head = "for " + name + " in ws if " + name + " != 'B'"; break;
          case 2: head = "for k" + std::to_string(depth) + ", " + name + " in d|items"; break;
          case 3: head = "for " + name + " in msgs|map(attribute='role')"; break;
          default: head = "for " + name + " in xs[::-1]"; int_var = true; break;
        }
        // The values of d|items mix kinds, so only its key is offered.
        const bool items = head.find("d|items") != std::string::npos;
        if (items) {
          str_vars_.push_back("k" + std::to_string(depth));
        } else {
          (int_var ? int_vars_ : str_vars_).push_back(name);
        }
        // The body is generated while the loop variable is listed and the depth is raised; both
        // are undone below in step.
        ++loop_depth_;
        std::string body = block(depth + 1, 1 + pick(3));
        // This comes before the namespace updates, so a pass that breaks or continues here skips
        // them.
        if (pick(4) == 0) body += tag("if " + bool_expr(1)) + tag(pick(2) ? "break" : "continue") + tag("endif");
        // A full pass over xs adds 1 + 2 + 3 + 4 + 5 = 15 when the loop variable is a number;
        // other loops count passes.
        if (ns_ && pick(2)) body += tag("set ns.cnt = ns.cnt + " + (int_var ? name : std::string("1")));
        if (ns_ && pick(3) == 0) body += tag("set ns.txt = ns.txt ~ loop.index");
        --loop_depth_;
        // block has already dropped names set in the body, so the last entry is the one this loop
        // pushed.
        if (items) {
          str_vars_.pop_back();
        } else {
          (int_var ? int_vars_ : str_vars_).pop_back();
        }
        return tag(head) + body + tag("endfor");
      }
      case 7: {
        const std::string name = "q" + std::to_string(set_count_++);
        // The name is listed only after its expression is built, so a set never reads itself.
        std::string out = tag("set " + name + " = " + str_expr(2));
        str_vars_.push_back(name);  // visible to the rest of this block
        return out;
      }
      default: return output();
    }
  }

  std::string block(int depth, int n) {
    const std::size_t str_mark = str_vars_.size();
    std::string out;
    for (int i = 0; i < n; ++i) out += statement(depth);
    // Names set inside a loop body do not outlive it; keep top-level ones.
    if (depth > 0) str_vars_.resize(str_mark);
    return out;
  }

  std::mt19937 rng_;
  bool ns_ = false;
  int loop_depth_ = 0;
  int set_count_ = 0;
  std::vector<std::string> int_vars_, str_vars_;
};

TEST(TemplateFuzz, RandomTemplatesRenderLikeTheReference) {
  // The generator's expressions rely on these names and shapes, such as five numbers in xs and two
  // entries in msgs. The name nothing is left out on purpose, so that its leaves meet an undefined
  // value.
  const nlohmann::json ctx = {
      {"s", "ab c"},
      {"t", "Héllo Wörld"},
      {"u", "  padded\n"},
      {"n", 3},
      {"m", -7},
      {"z", 0},
      {"b", true},
      {"c", false},
      {"xs", {1, 2, 3, 4, 5}},
      {"ws", {"a", "B", "c"}},
      {"d", {{"k", "v"}, {"n", 2}}},
      {"msgs", {{{"role", "user"}, {"content", "hi"}}, {{"role", "assistant"}, {"content", "yo"}}}},
  };
  // TARVIKJINJA_FUZZ_SEED explores other seeds; the default keeps runs repeatable.
  const char* seed = std::getenv("TARVIKJINJA_FUZZ_SEED");
  // A set variable that does not start with a number, even an empty one, gives seed 0, not the
  // default.
  Generator gen(seed ? static_cast<std::uint32_t>(std::strtoul(seed, nullptr, 10)) : 20261218u);
  std::vector<refcheck::Case> cases;
  for (int i = 0; i < 1500; ++i) cases.push_back({"fuzz#" + std::to_string(i), gen.template_text(), ctx});
  refcheck::expect_same(cases);
}

}  // namespace
