// QMP is one JSON object a line each way; the daemon may send events
// between a command and its answer, which are passed over.
#include "qmp_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// A daemon answers a query in milliseconds; a quit waits for its flush.
constexpr int ANSWER_MS = 30000;
constexpr int QUIT_MS = 120000;

// The next line from the daemon, without its line feed; false at the end
// of the connection or after timeout_ms without one.
bool read_line(QmpConnection& connection, std::string& line, int timeout_ms) {
  for (;;) {
    const std::size_t end = connection.unread.find('\n');
    if (end != std::string::npos) {
      line = connection.unread.substr(0, end);
      connection.unread.erase(0, end + 1);
      return true;
    }
    pollfd ready{connection.fd, POLLIN, 0};
    const int count = poll(&ready, 1, timeout_ms);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    char buffer[65536];
    const ssize_t length = read(connection.fd, buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) return false;
    connection.unread.append(buffer, static_cast<std::size_t>(length));
  }
}

bool write_all(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t length = send(fd, text.data() + written, text.size() - written, MSG_NOSIGNAL);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) return false;
    written += static_cast<std::size_t>(length);
  }
  return true;
}

// The answer to the command just sent: the first line that is no event.
Json read_answer(QmpConnection& connection, int timeout_ms) {
  std::string line;
  while (read_line(connection, line, timeout_ms)) {
    Json message = parse_json(line);
    if (!message.is_object()) continue;
    if (!message.contains("event")) return message;
    connection.events.push_back(json_string(message, "event"));
  }
  return Json(Json::value_t::discarded);
}

}  // namespace

bool qmp_open(const std::string& socket_path, QmpConnection& connection) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  connection.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection.fd < 0) return false;
  int connected = -1;
  do {
    connected = connect(connection.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    qmp_close(connection);
    return false;
  }
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(connection.fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
    connection.peer = credentials.pid;
  }
  // The daemon greets each client before it reads what the client sent,
  // so the negotiation goes out at once, and its answer is read with the
  // first command's.
  std::string error;
  const bool sent = qmp_send(connection, "qmp_capabilities", Json::object(), &error);
  std::string greeting;
  if (!sent || !read_line(connection, greeting, ANSWER_MS) ||
      !parse_json(greeting).contains("QMP")) {
    qmp_close(connection);
    return false;
  }
  connection.negotiating = true;
  return true;
}

bool qmp_send(QmpConnection& connection, const char* command, const Json& arguments,
              std::string* error) {
  Json request = {{"execute", command}};
  if (!arguments.empty()) request["arguments"] = arguments;
  if (connection.fd >= 0 && write_all(connection.fd, json_text(request) + "\n")) return true;
  if (error != nullptr) *error = "the daemon does not answer";
  return false;
}

Json qmp_receive(QmpConnection& connection, std::string* error) {
  if (connection.negotiating) {
    connection.negotiating = false;
    const Json negotiated = read_answer(connection, ANSWER_MS);
    if (!negotiated.is_object() || !negotiated.contains("return")) {
      if (error != nullptr) *error = "the daemon does not answer";
      return Json(Json::value_t::discarded);
    }
  }
  Json answer = read_answer(connection, ANSWER_MS);
  if (answer.is_object() && answer.contains("return")) return answer["return"];
  if (error != nullptr) {
    *error = answer.is_object() && answer.contains("error")
                 ? json_string(answer["error"], "desc")
                 : std::string("the daemon does not answer");
  }
  return Json(Json::value_t::discarded);
}

Json qmp_execute(QmpConnection& connection, const char* command, const Json& arguments,
                 std::string* error) {
  if (!qmp_send(connection, command, arguments, error)) return Json(Json::value_t::discarded);
  return qmp_receive(connection, error);
}

bool qmp_wait_event(QmpConnection& connection, const char* event) {
  for (;;) {
    for (const std::string& seen : connection.events) {
      if (seen == event) return true;
    }
    std::string line;
    if (!read_line(connection, line, ANSWER_MS)) return false;
    const Json message = parse_json(line);
    if (message.is_object() && message.contains("event")) {
      connection.events.push_back(json_string(message, "event"));
    }
  }
}

bool qmp_quit_send(QmpConnection& connection) {
  return connection.fd >= 0 && write_all(connection.fd, "{\"execute\": \"quit\"}\n");
}

bool qmp_quit_wait(QmpConnection& connection) {
  if (connection.fd < 0) return false;
  // The answer, then the end of the connection once the daemon has exited
  // its main loop and closed everything.
  std::string line;
  while (read_line(connection, line, QUIT_MS)) {
  }
  pollfd ready{connection.fd, POLLIN, 0};
  const bool ended = poll(&ready, 1, 0) == 1;
  qmp_close(connection);
  return ended;
}

bool qmp_quit(QmpConnection& connection) {
  return qmp_quit_send(connection) && qmp_quit_wait(connection);
}

void qmp_close(QmpConnection& connection) {
  if (connection.fd >= 0) close(connection.fd);
  connection.fd = -1;
  connection.negotiating = false;
  connection.unread.clear();
  connection.events.clear();
}
