#pragma once
// How an answer ends its connection, for the HTTP frame and the Socket.IO server on its
// CivetWeb context alike: both read the request's head the same way, and both end a connection
// whose body is left unread without resetting it.
#include <string_view>

struct mg_connection;
struct mg_request_info;

namespace orbelo::api {

// Whether a header's comma-separated list ("keep-alive, Upgrade") holds the token, in any case.
bool names_token(std::string_view list, std::string_view token);

// Whether CivetWeb keeps the connection for a next request, as the request's head asks: a
// Connection header keeps it only when it names keep-alive; without one, HTTP/1.1 keeps it.
bool head_keeps_alive(const mg_connection* conn, const mg_request_info* info);

// Whether the request has a body to read: CivetWeb gives -1 as the length of a request that
// declares none, and of a chunked one.
bool has_body_to_read(const mg_connection* conn, const mg_request_info* info);

// On the socket of a connection whose answer said "Connection: close" and is written: CivetWeb
// then reads the end of the connection instead of waiting for a next request (or for the rest
// of an unread body). With the body unread, the answer's end is sent and what the client still
// sends is read and dropped until it closes (within a bound) first, since closing with unread
// bytes resets the connection, which can take the answer from a client that has not read it yet.
void end_after_answer(int fd, bool body_unread);

}  // namespace orbelo::api
