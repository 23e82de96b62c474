// The media route over libsoup's SoupServer: checks, token, and answers streamed from the pool.
#include "framework/media_server.h"

#include <libsoup/soup.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <thread>

#include "framework/asset_protocol.h"

namespace fw {

namespace {

SchemeResponse plain(int status, const std::string& text) {
  SchemeResponse r;
  r.status = status;
  r.content_type = "text/plain";
  r.body.assign(text.begin(), text.end());
  return r;
}

// Compares without stopping at the first difference, so the answer's timing says nothing about
// how much of a guessed token was right.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Result<std::string> new_media_token() {
  unsigned char bytes[16];
  std::size_t done = 0;
  while (done < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + done, sizeof bytes - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("no system randomness for the media token: " + os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(hex[b >> 4]);
    token.push_back(hex[b & 15]);
  }
  return token;
}

bool media_host_allowed(std::string_view host, std::uint16_t port) {
  return host == "127.0.0.1:" + std::to_string(port);
}

std::optional<std::string_view> strip_media_token(std::string_view path, std::string_view token) {
  if (token.empty() || path.empty() || path.front() != '/') return std::nullopt;
  std::string_view rest = path.substr(1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || !same_secret(rest.substr(0, slash), token)) return std::nullopt;
  return rest.substr(slash);
}

FileAnswer answer_media_request(const MediaRequest& request, const MediaRoute& route) {
  FileAnswer answer;
  // Checked before anything else: a page of another site reaching the port through a name
  // that points at the loopback address carries its own name in Host.
  if (!request.host || !media_host_allowed(*request.host, route.port)) {
    answer.response = plain(404, "not found");
    return answer;
  }
  auto encoded = strip_media_token(request.path, route.token);
  if (!encoded) {
    answer.response = plain(404, "not found");
    return answer;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    answer.response = plain(405, "only GET and HEAD are answered");
    answer.response.headers.emplace_back("Allow", "GET, HEAD");
  } else if (auto path = resolve_asset_path(*encoded, route.scope); !path) {
    answer.response = plain(404, path.error());
  } else {
    // The player asks for open ranges and drops the connection when it has enough, so a range
    // goes to its end here (a shorter piece stalls WebKit's player).
    answer = open_file_answer(*path, request.range, UINT64_MAX);
  }
  answer.response.headers.emplace_back("Access-Control-Allow-Origin", route.allowed_origin);
  return answer;
}

// ---- the server ---------------------------------------------------------------------------

namespace {

// What the pool's tasks need of the server; it outlives the server while they run.
struct Shared {
  MediaServer::Spawn spawn;
  GMainContext* context;
  std::shared_ptr<MediaRoute> route = std::make_shared<MediaRoute>();

  explicit Shared(MediaServer::Spawn s) : spawn(std::move(s)), context(g_main_context_new()) {}
  ~Shared() { g_main_context_unref(context); }

  // Runs `task` on the server's thread: never at once, even from a thread that could take the
  // context, and not at all once the server has stopped.
  void on_server_thread(std::function<void()> task) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        +[](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
  }
};

}  // namespace

struct MediaServer::Impl {
  std::shared_ptr<Shared> shared;
  GMainLoop* loop = nullptr;
  std::thread thread;

  ~Impl() {
    g_main_loop_quit(loop);
    if (thread.joinable()) thread.join();
    g_main_loop_unref(loop);
  }
};

namespace {

constexpr std::uint64_t chunk_bytes = 512u << 10;

// One request from its arrival to its end. A file's bytes are read on the pool a chunk at a
// time, each after the one before was written, so a player that drops the connection stops the
// reading too. Every field but `file`'s descriptor is touched on the server's thread only.
struct Exchange {
  std::shared_ptr<Shared> shared;
  SoupServerMessage* message;  // owned reference until the end
  void* signal_data = nullptr;
  FileAnswer file;
  std::uint64_t queued = 0;
  bool reading = false;
  bool finished = false;
};

void finish_exchange(std::shared_ptr<Exchange> exchange) {
  if (exchange->finished) return;
  exchange->finished = true;
  g_signal_handlers_disconnect_by_data(exchange->message, exchange->signal_data);
  // Released from the loop, not inside the message's own signal.
  SoupServerMessage* message = exchange->message;
  exchange->shared->on_server_thread([message] { g_object_unref(message); });
}

void take_chunk(const std::shared_ptr<Exchange>& exchange, Bytes chunk) {
  exchange->reading = false;
  if (exchange->finished) return;
  if (chunk.empty()) {
    // The file shrank or could not be read after the headers went out: only a closed connection
    // still tells the player that the body is short.
    GIOStream* connection = soup_server_message_steal_connection(exchange->message);
    finish_exchange(exchange);
    if (connection) {
      g_io_stream_close(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    return;
  }
  exchange->queued += chunk.size();
  auto* held = new Bytes(std::move(chunk));
  GBytes* bytes =
      g_bytes_new_with_free_func(held->data(), held->size(), +[](gpointer p) { delete static_cast<Bytes*>(p); }, held);
  SoupMessageBody* body = soup_server_message_get_response_body(exchange->message);
  soup_message_body_append_bytes(body, bytes);
  g_bytes_unref(bytes);
  if (exchange->queued == exchange->file.length) soup_message_body_complete(body);
  soup_server_message_unpause(exchange->message);
}

void read_next(const std::shared_ptr<Exchange>& exchange) {
  if (exchange->finished || exchange->reading || exchange->file.fd < 0 || exchange->queued == exchange->file.length)
    return;
  exchange->reading = true;
  const std::uint64_t offset = exchange->file.offset + exchange->queued;
  const std::uint64_t want = std::min(chunk_bytes, exchange->file.length - exchange->queued);
  exchange->shared->spawn([exchange, fd = exchange->file.fd, offset, want] {
    Bytes chunk(want);
    std::uint64_t done = 0;
    while (done < want) {
      ssize_t n = ::pread(fd, chunk.data() + done, want - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::uint64_t>(n);
    }
    if (done < want) chunk.clear();
    exchange->shared->on_server_thread(
        [exchange, chunk = std::move(chunk)]() mutable { take_chunk(exchange, std::move(chunk)); });
  });
}

// The status and headers, then the body: whole, or streamed from the file.
void begin_reply(const std::shared_ptr<Exchange>& exchange, FileAnswer answer, bool head) {
  if (exchange->finished) return;  // the client has gone; the file closes with the answer
  SoupServerMessage* msg = exchange->message;
  SchemeResponse& r = answer.response;
  soup_server_message_set_status(msg, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  soup_message_headers_set_content_type(headers, r.content_type.c_str(), nullptr);
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (answer.fd < 0 || answer.length == 0 || head) {
    if (head) soup_message_headers_set_content_length(headers, static_cast<goffset>(answer.length));
    if (!r.body.empty()) soup_message_body_append(body, SOUP_MEMORY_COPY, r.body.data(), r.body.size());
    soup_message_body_complete(body);
    soup_server_message_unpause(msg);
    return;
  }
  soup_message_headers_set_content_length(headers, static_cast<goffset>(answer.length));
  // Written chunks are let go, so a long video never sits in memory whole.
  soup_message_body_set_accumulate(body, FALSE);
  exchange->file = std::move(answer);
  read_next(exchange);
}

void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto& shared = *static_cast<std::shared_ptr<Shared>*>(data);
  MediaRequest request;
  request.method = soup_server_message_get_method(msg);
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  if (const char* host = soup_message_headers_get_one(headers, "Host")) request.host = host;
  if (const char* range = soup_message_headers_get_one(headers, "Range")) request.range = range;
  // The path as sent, still percent-encoded.
  request.path = g_uri_get_path(soup_server_message_get_uri(msg));

  auto exchange = std::make_shared<Exchange>(Exchange{shared, static_cast<SoupServerMessage*>(g_object_ref(msg))});
  // The signals keep the exchange alive through a heap copy, freed when they are disconnected.
  auto* keep = new std::shared_ptr<Exchange>(exchange);
  exchange->signal_data = keep;
  using Keep = std::shared_ptr<Exchange>;
  g_signal_connect_data(
      msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer d) { finish_exchange(*static_cast<Keep*>(d)); }), keep,
      +[](gpointer d, GClosure*) { delete static_cast<Keep*>(d); }, G_CONNECT_DEFAULT);
  g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage*, gpointer d) { read_next(*static_cast<Keep*>(d)); }),
                   keep);
  soup_server_message_pause(msg);
  shared->spawn([exchange, request = std::move(request)] {
    auto answer = std::make_shared<FileAnswer>(answer_media_request(request, *exchange->shared->route));
    const bool head = request.method == "HEAD";
    exchange->shared->on_server_thread([exchange, answer, head] { begin_reply(exchange, std::move(*answer), head); });
  });
}

}  // namespace

MediaServer::MediaServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MediaServer::~MediaServer() = default;

Result<std::unique_ptr<MediaServer>> MediaServer::start(std::vector<std::string> scope, std::string allowed_origin,
                                                        Spawn run_blocking) {
  auto token = new_media_token();
  if (!token) return fail(token.error());
  auto impl = std::make_unique<Impl>();
  impl->shared = std::make_shared<Shared>(std::move(run_blocking));
  MediaRoute& route = *impl->shared->route;
  route.token = *token;
  route.scope = std::move(scope);
  route.allowed_origin = std::move(allowed_origin);
  impl->loop = g_main_loop_new(impl->shared->context, FALSE);

  Impl* raw = impl.get();
  std::promise<Result<std::uint16_t>> started;
  auto port = started.get_future();
  impl->thread = std::thread([raw, &started] {
    pthread_setname_np(pthread_self(), "kelvo-media");
    GMainContext* context = raw->shared->context;
    g_main_context_push_thread_default(context);
    auto* server = static_cast<SoupServer*>(g_object_new(SOUP_TYPE_SERVER, nullptr));
    soup_server_add_handler(server, nullptr, on_request, &raw->shared, nullptr);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    g_object_unref(loopback);
    GError* error = nullptr;
    bool listening = soup_server_listen(server, address, static_cast<SoupServerListenOptions>(0), &error);
    g_object_unref(address);
    std::uint16_t bound = 0;
    if (listening) {
      GSList* sockets = soup_server_get_listeners(server);
      if (sockets) {
        if (GSocketAddress* local = g_socket_get_local_address(G_SOCKET(sockets->data), nullptr)) {
          bound = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
          g_object_unref(local);
        }
      }
      g_slist_free(sockets);
    }
    if (!listening || !bound) {
      std::string text = error ? error->message : "no listening socket";
      if (error) g_error_free(error);
      g_object_unref(server);
      g_main_context_pop_thread_default(context);
      started.set_value(fail("the media route cannot listen on 127.0.0.1: " + text));
      return;
    }
    // The port is known only now; nothing is answered before the loop runs.
    raw->shared->route->port = bound;
    started.set_value(bound);
    g_main_loop_run(raw->loop);
    soup_server_disconnect(server);
    g_object_unref(server);
    g_main_context_pop_thread_default(context);
  });
  auto bound = port.get();
  if (!bound) return fail(bound.error());  // the thread has ended; Impl joins it
  return std::unique_ptr<MediaServer>(new MediaServer(std::move(impl)));
}

std::string MediaServer::base_url() const {
  const MediaRoute& route = *impl_->shared->route;
  return "http://127.0.0.1:" + std::to_string(route.port) + "/" + route.token + "/";
}

}  // namespace fw
