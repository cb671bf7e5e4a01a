/*
 * Builds failure replies: the error's kind, or one the caller puts in its place, becomes the HTTP
 * status, and the text goes into the common envelope.
 */
#include "handlers/error_reply.h"

#include "http/envelope.h"

namespace stashly {

int HttpStatus(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidInput:
      return 400;
    case ErrorKind::kUnauthorized:
      return 401;
    case ErrorKind::kRefused:
      return 403;
    case ErrorKind::kNotFound:
      return 404;
    case ErrorKind::kConflict:
      return 409;
    case ErrorKind::kTooLarge:
      return 413;
    case ErrorKind::kTooManyRequests:
      return 423;
    case ErrorKind::kInternal:
      return 500;
    case ErrorKind::kUnavailable:
      return 503;
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // about a kind that lacks a case.
  return 500;
}

Reply ErrorReply(const Error& error) { return Envelope(HttpStatus(error.kind), error.message); }

Reply ErrorReply(ErrorKind kind, std::string_view message) {
  return Envelope(HttpStatus(kind), message);
}

Reply ErrorReply(const Error& error, ErrorKind answered_as) {
  return Envelope(HttpStatus(answered_as), error.message);
}

}  // namespace stashly
