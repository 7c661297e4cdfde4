/*
 * Obtains a monitor's picture from the desktop portal: open() runs CreateSession, SelectSources
 * and Start in that order, then fetches the PipeWire descriptor and returns it with the stream's
 * node and size. Each of the three steps blocks the calling thread on a condition variable until
 * its Response signal is delivered on this object's thread, which must therefore keep running its
 * event loop. The two threads meet in a map from request path to pending answer, and a second map
 * ties a granted session to the callback for its end.
 */
#include "screencast_portal_linux.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QVariant>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <optional>

namespace korvelle::shell {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kObject = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");

// Source types and cursor modes of the ScreenCast interface.
constexpr uint kMonitor = 1;
constexpr uint kCursorEmbedded = 2;
// Kept until the user revokes it: later recordings share the same screen unasked.
constexpr uint kPersistUntilRevoked = 2;
// Method calls answer at once (the user's choice comes later as a signal); the first
// call may wait for the bus to start the portal.
constexpr int kCallTimeoutMs = 5000;

using Clock = std::chrono::steady_clock;

void log_failure(const char* step, const QString& detail) {
  std::fprintf(stderr, "Screen cast: %s failed: %s\n", step, detail.toLocal8Bit().constData());
}

// The path the portal gives a request with this token: the caller's unique bus name
// without its colon and with its dots as underscores.
QString request_path(const QDBusConnection& bus, const QString& token) {
  // With the bus name ":1.42" and the token "korvelle7" the path ends in "request/1_42/korvelle7".
  // Computing it beforehand lets the caller listen before the request exists.
  QString sender = bus.baseService();
  sender.remove(0, 1).replace(QLatin1Char('.'), QLatin1Char('_'));
  return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

// Reads one property of the ScreenCast interface, blocking up to the given time. A failed call and
// a value that does not convert to an unsigned number both give nullopt.
std::optional<uint> portal_property(const QDBusConnection& bus, const char* name, int timeout_ms) {
  QDBusMessage get = QDBusMessage::createMethodCall(kService, kObject, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << kScreenCast << QString::fromLatin1(name);
  QDBusReply<QDBusVariant> reply = bus.call(get, QDBus::Block, timeout_ms);
  if (!reply.isValid()) return std::nullopt;
  bool ok = false;
  const uint value = reply.value().variant().toUInt(&ok);
  return ok ? std::optional<uint>(value) : std::nullopt;
}

struct Stream {
  uint node = 0;
  int width = 0;
  int height = 0;
};

// The first stream of a Start answer's "streams" (a(ua{sv})).
std::optional<Stream> first_stream(const QVariant& streams) {
  if (!streams.canConvert<QDBusArgument>()) return std::nullopt;
  const auto list = streams.value<QDBusArgument>();
  std::optional<Stream> first;
  list.beginArray();
  // The loop walks through the whole array even though only the first stream is kept; an empty
  // array leaves the result empty.
  while (!list.atEnd()) {
    Stream stream;
    QVariantMap properties;
    list.beginStructure();
    list >> stream.node >> properties;
    list.endStructure();
    // The size is optional: without it width and height stay 0, and the stream still counts.
    if (const QVariant size = properties.value(QStringLiteral("size")); size.canConvert<QDBusArgument>()) {
      const auto pair = size.value<QDBusArgument>();
      pair.beginStructure();
      pair >> stream.width >> stream.height;
      pair.endStructure();
    }
    if (!first) first = stream;
  }
  list.endArray();
  return first;
}

}  // namespace

// One request's answer, the response code with its results, empty until on_response fills it. It
// is shared, so a slot that has already looked it up can still write to it after forget() has
// dropped the map entry.
struct ScreenCastPortal::Answer {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::pair<uint, QVariantMap>> value;
};

ScreenCastPortal::ScreenCastPortal(QObject* parent) : QObject(parent) {}

bool ScreenCastPortal::available() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Reading the version doubles as the test that a ScreenCast portal is there at all.
  return bus.isConnected() && portal_property(bus, "version", kCallTimeoutMs).has_value();
}

// Has to run before the method call goes out: a quick portal could otherwise send its Response
// while nobody listens, and the step would wait in vain until the deadline.
ScreenCastPortal::Waiter ScreenCastPortal::expect(const QString& request_path) {
  auto waiter = std::make_shared<Answer>();
  {
    std::lock_guard lock(mutex_);
    waiting_[request_path] = waiter;
  }
  QDBusConnection::sessionBus().connect(kService, request_path, kRequest, QStringLiteral("Response"), this,
                                        SLOT(on_response(QDBusMessage)));
  return waiter;
}

void ScreenCastPortal::forget(const QString& request_path) {
  QDBusConnection::sessionBus().disconnect(kService, request_path, kRequest, QStringLiteral("Response"), this,
                                           SLOT(on_response(QDBusMessage)));
  std::lock_guard lock(mutex_);
  waiting_.erase(request_path);
}

void ScreenCastPortal::on_response(const QDBusMessage& message) {
  const auto args = message.arguments();
  if (args.size() < 2) return;
  Waiter waiter;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(message.path());
    // An answer that comes after forget(), for instance past the deadline, finds no entry and is
    // dropped.
    if (it == waiting_.end()) return;
    waiter = it->second;
  }
  // The map's lock is already released here, so this slot never holds both locks at once.
  std::lock_guard lock(waiter->mutex);
  waiter->value.emplace(args.at(0).toUInt(), qdbus_cast<QVariantMap>(args.at(1)));
  waiter->cv.notify_all();
}

void ScreenCastPortal::on_closed(const QDBusMessage& message) {
  std::function<void()> tell;
  {
    std::lock_guard lock(mutex_);
    auto it = on_closed_.find(message.path());
    if (it == on_closed_.end()) return;
    // The callback is taken out under the lock but called after it, so it may itself call close(),
    // which locks the same mutex. Erasing the entry means it is told at most once.
    tell = std::move(it->second);
    on_closed_.erase(it);
  }
  std::fprintf(stderr, "Screen cast: the desktop ended the screen sharing.\n");
  if (tell) tell();
}

Result<ScreenCastGrant> ScreenCastPortal::open(const ScreenCastRequest& request) {
  std::lock_guard one_at_a_time(open_mutex_);
  // One deadline covers all three steps: with 60 s allowed, 20 s spent in the earlier steps leave
  // 40 s for Start. It is set after the lock is taken, so queueing behind another conversation
  // does not use it up.
  const auto deadline = Clock::now() + request.timeout;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return fail(kNoScreenCastPortalText);
  const auto version = portal_property(bus, "version", kCallTimeoutMs);
  if (!version) return fail(kNoScreenCastPortalText);
  const uint cursor_modes = portal_property(bus, "AvailableCursorModes", kCallTimeoutMs).value_or(0);

  QString session;
  // Ends a conversation that failed partway. The session is captured by reference, so the closing
  // call is sent only once CreateSession has filled it in; otherwise the portal would keep a
  // session that nobody uses.
  const auto give_up = [&](const char* text) -> Result<ScreenCastGrant> {
    if (!session.isEmpty()) {
      QDBusMessage close_call = QDBusMessage::createMethodCall(kService, session, kSession, QStringLiteral("Close"));
      bus.call(close_call, QDBus::NoBlock);
    }
    return fail(text);
  };

  // One step: a method whose answer comes as the Response signal of its request.
  const auto ask = [&](const char* step, const QString& method, QList<QVariant> args,
                       QVariantMap options) -> Result<QVariantMap> {
    // The counter needs no lock of its own because it is touched only under open_mutex_. It also
    // names the session, so the first conversation uses korvelle1 for the session and korvelle2
    // for the CreateSession request.
    const QString token = QStringLiteral("korvelle%1").arg(++tokens_);
    options.insert(QStringLiteral("handle_token"), token);
    const QString path = request_path(bus, token);
    auto waiter = expect(path);
    args << options;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kObject, kScreenCast, method);
    call.setArguments(args);
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    // A call that ran into its time-out arrives here as an error message too. No Response is
    // awaited then, so the entry is dropped at once.
    if (reply.type() != QDBusMessage::ReplyMessage) {
      forget(path);
      log_failure(step, reply.errorMessage());
      return fail(kScreenCastFailedText);
    }
    std::unique_lock lock(waiter->mutex);
    // Woken now and then to see whether the request is still wanted.
    bool abandoned = false;
    // The value is tested before the clock and the abandon check, so an answer that is already
    // there wins over an expired deadline. The test also covers spurious wake-ups and an answer
    // that came before the waiting began.
    while (!waiter->value) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      if (request.abandoned && request.abandoned()) {
        abandoned = true;
        break;
      }
      waiter->cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(200)));
    }
    if (!waiter->value) {
      lock.unlock();
      forget(path);
      // The dialog goes with its request.
      bus.call(QDBusMessage::createMethodCall(kService, path, kRequest, QStringLiteral("Close")), QDBus::NoBlock);
      return fail(abandoned ? kScreenCastAbandonedText : kScreenCastTimedOutText);
    }
    // The results are moved out while the lock still keeps the slot away from them.
    auto [code, results] = std::move(*waiter->value);
    lock.unlock();
    forget(path);
    // In the portal's protocol 0 means success and 1 that the user cancelled. Cancelling is an
    // ordinary outcome with its own text, so it is not logged as a failure.
    if (code == 1) return fail(kScreenCastCancelledText);
    if (code != 0) {
      log_failure(step, QStringLiteral("the portal answered %1").arg(code));
      return fail(kScreenCastFailedText);
    }
    return results;
  };

  QVariantMap create;
  create.insert(QStringLiteral("session_handle_token"), QStringLiteral("korvelle%1").arg(++tokens_));
  auto created = ask("CreateSession", QStringLiteral("CreateSession"), {}, create);
  // There is no session yet, so nothing has to be closed.
  if (!created) return fail(created.error());
  session = created->value(QStringLiteral("session_handle")).toString();
  if (session.isEmpty()) {
    log_failure("CreateSession", QStringLiteral("no session handle"));
    return give_up(kScreenCastFailedText);
  }
  // Closed by the desktop from here on: told to the recorder once it has the cast.
  bus.connect(kService, session, kSession, QStringLiteral("Closed"), this, SLOT(on_closed(QDBusMessage)));

  QVariantMap select;
  select.insert(QStringLiteral("types"), kMonitor);
  select.insert(QStringLiteral("multiple"), false);
  // The modes are a bit mask: 7 contains 2 and sets the option, 5 does not. Without that bit, or
  // when the property could not be read, the option is left out and the portal applies its
  // default.
  if (cursor_modes & kCursorEmbedded) select.insert(QStringLiteral("cursor_mode"), kCursorEmbedded);
  // Persistence and restore tokens came with version 4 of the interface, so older portals are not
  // sent these options.
  if (*version >= 4) {
    select.insert(QStringLiteral("persist_mode"), kPersistUntilRevoked);
    if (request.restore_token && !request.restore_token->empty())
      select.insert(QStringLiteral("restore_token"), QString::fromStdString(*request.restore_token));
  }
  const QVariant session_path = QVariant::fromValue(QDBusObjectPath(session));
  if (auto selected = ask("SelectSources", QStringLiteral("SelectSources"), {session_path}, select); !selected)
    return give_up(selected.error().c_str());

  auto started = ask("Start", QStringLiteral("Start"), {session_path, QString()}, {});
  if (!started) return give_up(started.error().c_str());
  const auto stream = first_stream(started->value(QStringLiteral("streams")));
  if (!stream) {
    log_failure("Start", QStringLiteral("no stream"));
    return give_up(kScreenCastFailedText);
  }

  QDBusMessage open_remote =
      QDBusMessage::createMethodCall(kService, kObject, kScreenCast, QStringLiteral("OpenPipeWireRemote"));
  open_remote << session_path << QVariantMap();
  QDBusReply<QDBusUnixFileDescriptor> remote = bus.call(open_remote, QDBus::Block, kCallTimeoutMs);
  if (!remote.isValid() || !remote.value().isValid()) {
    log_failure("OpenPipeWireRemote", remote.error().message());
    return give_up(kScreenCastFailedText);
  }
  // The copy is requested at descriptor 3 or above, clear of the standard streams, and
  // close-on-exec, so that programs started later do not inherit it.
  ScreenCastGrant grant;
  // The reply's descriptor closes with it: the grant keeps a copy of its own.
  grant.pipewire = recorder::UniqueFd(::fcntl(remote.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3));
  if (!grant.pipewire) {
    log_failure("OpenPipeWireRemote", QStringLiteral("the descriptor could not be kept"));
    return give_up(kScreenCastFailedText);
  }
  grant.node_id = stream->node;
  // Zero stands for an unknown size; a negative number is turned into it as well, rather than
  // wrapping to a huge unsigned value.
  grant.width = stream->width > 0 ? static_cast<std::uint32_t>(stream->width) : 0;
  grant.height = stream->height > 0 ? static_cast<std::uint32_t>(stream->height) : 0;
  if (const QString token = started->value(QStringLiteral("restore_token")).toString(); !token.isEmpty())
    grant.restore_token = token.toStdString();
  grant.session = session.toStdString();
  {
    std::lock_guard lock(mutex_);
    // Stored only once everything has succeeded, so a conversation that fails never calls
    // on_closed and reports through its result alone.
    on_closed_[session] = request.on_closed;
  }
  return grant;
}

void ScreenCastPortal::close(const std::string& session) {
  const QString path = QString::fromStdString(session);
  {
    std::lock_guard lock(mutex_);
    // The callback goes first: a Closed signal handled after this finds no entry, so the caller is
    // not told of an end it asked for itself.
    on_closed_.erase(path);
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  bus.disconnect(kService, path, kSession, QStringLiteral("Closed"), this, SLOT(on_closed(QDBusMessage)));
  bus.call(QDBusMessage::createMethodCall(kService, path, kSession, QStringLiteral("Close")), QDBus::NoBlock);
}

}  // namespace korvelle::shell
