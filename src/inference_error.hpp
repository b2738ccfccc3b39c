// The mapping of an error chain that reaches the HTTP edge to one answer:
// status, error type, stable code and a message. Server-side failures carry
// fixed messages only; their texts stay in the chain (for the log).
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/http.hpp"
#include "tarvik/error.hpp"

namespace tarvik {

struct ClassifiedError {
  std::string code;
  std::string message;
  std::string type;  // "invalid_request_error" or "server_error"
  std::uint16_t status = 500;
};

ClassifiedError classify_error(const Error& error);
// {"error":{"code":...,"message":...,"param":null,"type":...}}
nlohmann::json write_error_body(const Error& error);
http::Response error_response(const Error& error);

// What an answer gets in place of its result (a JSON answer, or a stream's
// last event) when the request's client left while the run went on (its
// connection closed, or only half-closed while it still reads): the cancel
// flag then ended the run early and its text is cut short, so it is
// answered as cancelled ("request_cancelled"), never as a complete answer.
// Nothing while the flag is not set.
std::optional<Error> cancelled_answer(const std::shared_ptr<std::atomic<bool>>& cancel);

// Whether a run failed only because its client left (the flag set, the run
// cancelled): the job has logged the cancellation, and no failure of the
// server's is to be logged for it.
bool left_by_client(const std::shared_ptr<std::atomic<bool>>& cancel, const Error& error);

// The common error body for a code, message and type chosen by the caller.
nlohmann::json error_body(const std::string& code, const std::string& message, const std::string& type);

}  // namespace tarvik
