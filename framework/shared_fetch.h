// The shared-memory route of custom schemes, as both processes name it: the web process asks for
// (scheme, path); the answer is (status, headers, body size) with the body in one sealed memfd.
// WebKit hands a scheme's response to the page in 8 KB pieces, a message each, which for a frame
// of megabytes costs tens of milliseconds; the route costs a copy.
#pragma once

#include <string>

typedef struct _WebKitUserMessage WebKitUserMessage;

namespace fw {

struct SchemeResponse;

namespace shared_fetch {

inline constexpr const char* request_name = "kelvo-shared-fetch";
inline constexpr const char* request_type = "(ss)";
inline constexpr const char* reply_type = "(ua(ss)t)";

// The folder of the web process's half, beside the program's executable; empty when it is not
// there (the page then fetches as usual).
std::string extension_folder();

// The answer to a request: `response`, its body copied into a sealed memfd. Made on any thread
// (a body of megabytes is copied off the main thread); sent on the main thread with
// webkit_user_message_send_reply, which takes it.
WebKitUserMessage* answer(const SchemeResponse& response);

}  // namespace shared_fetch
}  // namespace fw
