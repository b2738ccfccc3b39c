// The one error-chain type of tarvik.
//
// An `Error` is an ordered chain of links, outermost first: the outermost
// link is the error's message, the rest are its causes. A link is either a
// plain context text or a typed error value of some subsystem (for example a
// tokenizer or engine error); typed links can be found again with `find<T>()`,
// which is how the HTTP edge maps an error to a status and a code.
//
// Context is added on the way up with `context()`: the new text becomes the
// outermost message and the former chain its causes.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tarvik {

namespace detail {
template <class T>
concept HasMessage = requires(const T& t) {
  { t.message() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasWhat = requires(const T& t) {
  { t.what() } -> std::convertible_to<std::string>;
};
}  // namespace detail

// A value type that can travel as a typed link of an error chain.
template <class T>
concept ErrorValue = (detail::HasMessage<T> || detail::HasWhat<T>) && std::copy_constructible<T>;

class ErrorLink {
 public:
  virtual ~ErrorLink() = default;
  virtual std::string message() const = 0;
  virtual const std::type_info& type() const noexcept = 0;
  virtual const void* value() const noexcept = 0;
};

namespace detail {
class TextLink final : public ErrorLink {
 public:
  explicit TextLink(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }
  const std::type_info& type() const noexcept override { return typeid(void); }
  const void* value() const noexcept override { return nullptr; }

 private:
  std::string text_;
};

template <class T>
class TypedLink final : public ErrorLink {
 public:
  explicit TypedLink(T v) : v_(std::move(v)) {}
  std::string message() const override {
    if constexpr (HasMessage<T>) {
      return std::string(v_.message());
    } else {
      return std::string(v_.what());
    }
  }
  const std::type_info& type() const noexcept override { return typeid(T); }
  const void* value() const noexcept override { return &v_; }

 private:
  T v_;
};
}  // namespace detail

class Error {
 public:
  // A chain of one plain message.
  explicit Error(std::string message);
  explicit Error(const char* message) : Error(std::string(message)) {}

  // A chain whose root is a typed error value.
  template <ErrorValue E>
    requires(!std::same_as<std::decay_t<E>, Error>)
  static Error from(E&& e) {
    Error err;
    err.links_.push_back(std::make_shared<detail::TypedLink<std::decay_t<E>>>(std::forward<E>(e)));
    return err;
  }

  // Adds an outer context text; the former chain becomes its causes.
  Error context(std::string text) const&;
  Error context(std::string text) &&;

  // Adds an outer typed error (rarely needed: most errors are roots).
  template <ErrorValue E>
  Error wrap(E&& e) && {
    links_.push_back(std::make_shared<detail::TypedLink<std::decay_t<E>>>(std::forward<E>(e)));
    return std::move(*this);
  }

  // The outermost message.
  std::string message() const;
  // Messages of the causes, outermost cause first (empty when there is none).
  std::vector<std::string> causes() const;
  // Every message of the chain, outermost first.
  std::vector<std::string> chain() const;
  std::size_t size() const noexcept { return links_.size(); }

  // The first typed link of type E, walking from the outermost link inwards.
  template <class E>
  const E* find() const noexcept {
    for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
      if ((*it)->type() == typeid(E)) return static_cast<const E*>((*it)->value());
    }
    return nullptr;
  }
  template <class E>
  bool is() const noexcept {
    return find<E>() != nullptr;
  }

  // Walks the chain once, outermost first, and calls `visit(link)` until it
  // returns true. Lets callers classify by the first link of a known type.
  template <class F>
  void walk(F&& visit) const {
    for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
      if (visit(**it)) return;
    }
  }

  // The whole chain on one line: "outer: cause: root".
  std::string to_string() const;

  // The failure report: "Error: " and the message, then the causes block.
  // Ends with a line end.
  std::string report() const;

 private:
  Error() = default;
  // Root first; the outermost link is the last element.
  std::vector<std::shared_ptr<const ErrorLink>> links_;
};

// Formats the causes block of a failure report for the given messages
// ("Caused by:" and the indented or numbered lines), without leading blank
// line. Exposed for tests.
std::string format_report(std::string_view message, const std::vector<std::string>& causes);

}  // namespace tarvik
