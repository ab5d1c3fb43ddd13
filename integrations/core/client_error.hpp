// The error form shared by the GitHub clients: the caller is not authorized,
// the thing asked for does not exist, or the exchange failed (with a message
// saying why).
//
// `ClientErrorForm<Tag>` is declared once and instantiated per client with a
// distinct tag, so that the errors of two clients are different types that do
// not convert into each other:
//
//   using ProjectClientError = core::ClientErrorForm<struct ProjectClientTag>;
//   ProjectClientError error = ProjectClientError::transport("gh CLI binary not found");
//   error.kind() == ProjectClientError::Kind::Transport;
//   std::cout << error;   // Transport("gh CLI binary not found")
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "integrations/core/text.hpp"

namespace integrations::core {

template <typename Tag>
class ClientErrorForm {
 public:
  enum class Kind { Unauthorized, NotFound, Transport };

  [[nodiscard]] static ClientErrorForm unauthorized() {
    return ClientErrorForm(Kind::Unauthorized, {});
  }
  [[nodiscard]] static ClientErrorForm not_found() { return ClientErrorForm(Kind::NotFound, {}); }
  [[nodiscard]] static ClientErrorForm transport(std::string message) {
    return ClientErrorForm(Kind::Transport, std::move(message));
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_unauthorized() const noexcept { return kind_ == Kind::Unauthorized; }
  [[nodiscard]] bool is_not_found() const noexcept { return kind_ == Kind::NotFound; }
  [[nodiscard]] bool is_transport() const noexcept { return kind_ == Kind::Transport; }
  // The transport message; empty for the other variants.
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

  friend bool operator==(const ClientErrorForm&, const ClientErrorForm&) = default;

  // Diagnostic rendering: `Unauthorized`, `NotFound`, `Transport("...")`.
  friend std::ostream& operator<<(std::ostream& out, const ClientErrorForm& error) {
    switch (error.kind_) {
      case Kind::Unauthorized:
        return out << "Unauthorized";
      case Kind::NotFound:
        return out << "NotFound";
      case Kind::Transport:
        return out << "Transport(" << text::quoted(error.message_) << ')';
    }
    return out;
  }

 private:
  ClientErrorForm(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace integrations::core
