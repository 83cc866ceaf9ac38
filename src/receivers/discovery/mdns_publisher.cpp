#include "receivers/discovery/mdns_publisher.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "core/text.hpp"
#include "net/local_address.hpp"

#if QV_WITH_MDNS
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <dbus/dbus.h>
#include <sys/socket.h>
#endif

namespace qv {

struct MdnsPublisher::State {
  State(Log& l, std::string n, std::uint16_t p, UrlChanged c)
      : log(l), name(std::move(n)), port(p), changed(std::move(c)) {}
  ~State() { stop(); }
  void stop();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The URL as the daemon last told it ("" while it is absent); wakes waitFirstAnswer.
  void answered(const std::string& newUrl) {
    bool differs = false;
    {
      std::lock_guard lock(mu);
      differs = url != newUrl;
      url = newUrl;
      firstAnswer = true;
    }
    firstAnswerCv.notify_all();
    if (differs && changed) changed(newUrl);
  }

  Log& log;
  std::string name;  // the instance name; changed on the Avahi thread only
  const std::uint16_t port;
  const UrlChanged changed;

  mutable std::mutex mu;
  mutable std::condition_variable firstAnswerCv;
  bool firstAnswer = false;  // guarded by mu
  std::string url;           // guarded by mu

#if QV_WITH_MDNS
  // Everything below is touched only on the Avahi thread, or before it starts and after it stops.
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;  // belongs to `client`, freed with it
  AvahiTimeout* reconnect = nullptr;
  bool absenceLogged = false;  // one line per absence of the daemon, not one per retry
#endif
};

#if QV_WITH_MDNS

namespace {

constexpr const char* kServiceType = "_http._tcp";
constexpr const char* kAbsent = "Avahi 服务未运行";
// A DNS label: the longest instance name Avahi takes.
constexpr std::size_t kMaxName = 63;
// Alternative names tried in a row before giving up on a LAN that takes them all.
constexpr int kMaxRenames = 20;

struct BusCloser {
  void operator()(DBusConnection* bus) const {
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
  }
};
struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A call to the bus itself, answered by `deadline` or not at all.
Message askBus(DBusConnection* bus, Message call, std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!call || left.count() <= 0) return nullptr;
  DBusError error;
  dbus_error_init(&error);
  Message reply(
      dbus_connection_send_with_reply_and_block(bus, call.get(), static_cast<int>(left.count()), &error));
  dbus_error_free(&error);
  return reply;
}

enum class BusAnswer { none, noAvahi, avahi };

// Whether org.freedesktop.Avahi has an owner on `bus`, asked by `deadline`.
BusAnswer askForAvahi(DBusConnection* bus, std::chrono::steady_clock::time_point deadline) {
  const auto busCall = [](const char* method) {
    return Message(
        dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, method));
  };
  if (!askBus(bus, busCall("Hello"), deadline)) return BusAnswer::none;
  Message ask = busCall("NameHasOwner");
  const char* name = "org.freedesktop.Avahi";
  if (!ask || !dbus_message_append_args(ask.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
    return BusAnswer::none;
  }
  Message reply = askBus(bus, std::move(ask), deadline);
  if (!reply) return BusAnswer::none;
  dbus_bool_t owned = FALSE;
  DBusError error;
  dbus_error_init(&error);
  const bool read = dbus_message_get_args(reply.get(), &error, DBUS_TYPE_BOOLEAN, &owned, DBUS_TYPE_INVALID);
  dbus_error_free(&error);
  if (!read) return BusAnswer::none;
  return owned ? BusAnswer::avahi : BusAnswer::noAvahi;
}

// The system bus asked whether Avahi is on it, within about `limit` even when the bus hangs.
BusAnswer askSystemBus(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // As libdbus finds the system bus; not dbus_bus_get, which waits 25 s for a silent bus.
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");  // NOLINT(concurrency-mt-unsafe): read only
  const char* address = env && *env ? env : "unix:path=/run/dbus/system_bus_socket";
  DBusError error;
  dbus_error_init(&error);
  std::unique_ptr<DBusConnection, BusCloser> bus(dbus_connection_open_private(address, &error));
  dbus_error_free(&error);
  if (!bus) return BusAnswer::none;
  dbus_connection_set_exit_on_disconnect(bus.get(), FALSE);
  int fd = -1;
  if (!dbus_connection_get_socket(bus.get(), &fd)) return BusAnswer::none;

  // libdbus waits for the bus's side of the authentication without any limit: the asking runs on
  // a thread of its own, and a bus still silent at the deadline has the socket shut under it.
  std::mutex mu;
  std::condition_variable answered;
  bool done = false;                   // guarded by mu
  BusAnswer answer = BusAnswer::none;  // guarded by mu
  std::jthread asker([&] {
    const BusAnswer got = askForAvahi(bus.get(), deadline);
    std::lock_guard lock(mu);
    answer = got;
    done = true;
    answered.notify_all();
  });
  {
    std::unique_lock lock(mu);
    if (!answered.wait_until(lock, deadline, [&] { return done; })) ::shutdown(fd, SHUT_RDWR);
  }
  asker.join();  // before the connection closes
  std::lock_guard lock(mu);
  return answer;
}

}  // namespace

namespace {

using State = MdnsPublisher::State;

// Without a system bus no client can wait for the daemon; it is tried again at this pace.
constexpr unsigned kBusRetryMs = 5000;
constexpr std::chrono::milliseconds kBusCheck{1000};

void onClientState(AvahiClient* c, AvahiClientState state, void* userdata);

void scheduleReconnect(State& s, unsigned ms);

void unavailable(State& s, int error) {
  s.answered("");
  if (s.absenceLogged) return;
  s.absenceLogged = true;
  const bool absent = error == AVAHI_ERR_NO_DAEMON || error == AVAHI_ERR_DISCONNECTED || error == AVAHI_OK;
  s.log.printf("mDNS 不可用: {}", absent ? std::string(kAbsent) : std::string(avahi_strerror(error)));
}

void rename(State& s) {
  char* alternative = avahi_alternative_service_name(s.name.c_str());
  if (!alternative) return;
  s.name = alternative;
  avahi_free(alternative);
  s.log.printf("mDNS 名称已被占用，改用: {}", s.name);
}

void onGroupState(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata);

void publish(State& s, AvahiClient* c) {
  if (!s.group) s.group = avahi_entry_group_new(c, onGroupState, &s);
  if (!s.group) {
    s.log.printf("mDNS 发布失败: {}", avahi_strerror(avahi_client_errno(c)));
    return;
  }
  if (!avahi_entry_group_is_empty(s.group)) return;
  int r = AVAHI_OK;
  for (int attempt = 0; attempt < kMaxRenames; ++attempt) {
    r = avahi_entry_group_add_service(s.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags{},
                                      s.name.c_str(), kServiceType, nullptr, nullptr, s.port, "path=/",
                                      nullptr);
    if (r != AVAHI_ERR_COLLISION) break;
    rename(s);  // another service of this computer holds the name
  }
  if (r >= 0) r = avahi_entry_group_commit(s.group);
  if (r < 0) s.log.printf("mDNS 发布失败: {}", avahi_strerror(r));
}

void onGroupState(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
  State& s = *static_cast<State*>(userdata);
  s.group = g;  // may be called before avahi_entry_group_new returns
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED: {
      std::unique_lock lock(s.mu);
      const std::string url = s.url;
      lock.unlock();
      s.log.printf("mDNS 服务已发布: {} ({})，地址: {}", s.name, kServiceType, url);
      break;
    }
    case AVAHI_ENTRY_GROUP_COLLISION:
      // Another computer on the LAN has the name: take the next one and probe again.
      rename(s);
      avahi_entry_group_reset(g);
      publish(s, avahi_entry_group_get_client(g));
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      s.log.printf("mDNS 发布失败: {}", avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
      break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
      break;
  }
}

void onClientState(AvahiClient* c, AvahiClientState state, void* userdata) {
  State& s = *static_cast<State*>(userdata);
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      if (const char* host = avahi_client_get_host_name_fqdn(c)) {
        s.absenceLogged = false;
        s.answered(serverUrl(host, s.port));
      }
      publish(s, c);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The daemon is (re)claiming the host name: withdraw, and publish again once it runs.
      if (s.group) avahi_entry_group_reset(s.group);
      break;
    case AVAHI_CLIENT_CONNECTING:
      unavailable(s, AVAHI_ERR_NO_DAEMON);  // waits for the daemon to appear
      break;
    case AVAHI_CLIENT_FAILURE: {
      // The daemon or the bus went away. A new client waits for the daemon to return; it is made
      // from a timer, not here, because this client is still in use up the stack.
      const int error = avahi_client_errno(c);
      unavailable(s, error);
      scheduleReconnect(s, error == AVAHI_ERR_DISCONNECTED ? 0 : kBusRetryMs);
      break;
    }
  }
}

void connect(State& s) {
  if (s.client) {
    avahi_client_free(s.client);  // and its group
    s.client = nullptr;
    s.group = nullptr;
  }
  // A bus that takes the connection and never answers would hold this thread inside libdbus,
  // and stop() with it.
  if (askSystemBus(kBusCheck) == BusAnswer::none) {
    unavailable(s, AVAHI_ERR_NO_DAEMON);
    scheduleReconnect(s, kBusRetryMs);
    return;
  }
  int error = AVAHI_OK;
  s.client =
      avahi_client_new(avahi_threaded_poll_get(s.poll), AVAHI_CLIENT_NO_FAIL, onClientState, &s, &error);
  if (!s.client) {
    // No system bus: NO_FAIL covers a missing daemon only.
    unavailable(s, error);
    scheduleReconnect(s, kBusRetryMs);
  }
}

void onReconnect(AvahiTimeout* /*timeout*/, void* userdata) {
  connect(*static_cast<State*>(userdata));
}

void scheduleReconnect(State& s, unsigned ms) {
  timeval when{};
  avahi_elapse_time(&when, ms, 0);
  const AvahiPoll* api = avahi_threaded_poll_get(s.poll);
  if (s.reconnect) {
    api->timeout_update(s.reconnect, &when);
  } else {
    s.reconnect = api->timeout_new(api, &when, onReconnect, &s);
  }
}

}  // namespace

void MdnsPublisher::State::stop() {
  if (!poll) return;
  avahi_threaded_poll_stop(poll);  // joins the thread; nothing runs on it from here on
  // Freeing the client closes its bus connection; the daemon then withdraws the service.
  if (client) avahi_client_free(client);
  if (reconnect) avahi_threaded_poll_get(poll)->timeout_free(reconnect);
  avahi_threaded_poll_free(poll);
  client = nullptr;
  group = nullptr;
  reconnect = nullptr;
  poll = nullptr;
  std::lock_guard lock(mu);
  url.clear();
}

Result<std::unique_ptr<MdnsPublisher>> MdnsPublisher::start(Log& log, std::string name, std::uint16_t port,
                                                            UrlChanged changed) {
  name = std::string(text::cutUtf8(name, kMaxName));
  auto state = std::make_unique<State>(log, std::move(name), port, std::move(changed));
  state->poll = avahi_threaded_poll_new();
  if (!state->poll) return Error{"mDNS 不可用: 无法创建 Avahi 线程", {}};
  // The first connection is made on Avahi's thread too: a daemon slow to answer never holds up
  // the start.
  scheduleReconnect(*state, 0);
  if (avahi_threaded_poll_start(state->poll) < 0) return Error{"mDNS 不可用: 无法启动 Avahi 线程", {}};
  return std::unique_ptr<MdnsPublisher>(new MdnsPublisher(std::move(state)));
}

bool avahiDaemonRunning(std::chrono::milliseconds limit) {
  return askSystemBus(limit) == BusAnswer::avahi;
}

#else  // built without Avahi

void MdnsPublisher::State::stop() {}

Result<std::unique_ptr<MdnsPublisher>> MdnsPublisher::start(Log& /*log*/, std::string /*name*/,
                                                            std::uint16_t /*port*/, UrlChanged /*changed*/) {
  return Error{"mDNS 不可用: 构建时没有 Avahi", {}};
}

bool avahiDaemonRunning(std::chrono::milliseconds /*limit*/) {
  return false;
}

#endif

MdnsPublisher::MdnsPublisher(std::unique_ptr<State> state) : state_(std::move(state)) {}

MdnsPublisher::~MdnsPublisher() = default;

void MdnsPublisher::stop() {
  state_->stop();
}

std::string MdnsPublisher::url() const {
  std::lock_guard lock(state_->mu);
  return state_->url;
}

void MdnsPublisher::waitFirstAnswer(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  state_->firstAnswerCv.wait_for(lock, limit, [this] { return state_->firstAnswer; });
}

}  // namespace qv
