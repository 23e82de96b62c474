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

// Answers the web process's request with `response`, its body in a sealed memfd.
void reply(WebKitUserMessage* request, const SchemeResponse& response);

}  // namespace shared_fetch
}  // namespace fw
