#pragma once
// The conversation with the desktop portal's ScreenCast interface (Wayland sessions):
// a session, the choice of one monitor, its start, and the PipeWire connection that
// carries its picture.
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "../app_handle.h"

namespace korvelle::shell {

class ScreenCastPortal : public QObject {
  Q_OBJECT
 public:
  // Created on the main thread: the portal's answers arrive there.
  explicit ScreenCastPortal(QObject* parent = nullptr);

  // Any thread: whether the portal answers on the session bus (waits at most 5 s, for
  // a portal the bus starts on demand).
  bool available();
  // Any thread but the main one: the whole conversation; waits for the user's choice
  // until the request's time-out.
  Result<ScreenCastGrant> open(const ScreenCastRequest& request);
  // Any thread: ends a session this portal granted.
  void close(const std::string& session);

 public slots:
  void on_response(const QDBusMessage& message);
  void on_closed(const QDBusMessage& message);

 private:
  struct Answer;
  using Waiter = std::shared_ptr<Answer>;
  Waiter expect(const QString& request_path);
  void forget(const QString& request_path);

  std::mutex mutex_;
  std::map<QString, Waiter> waiting_;                       // request path -> its answer
  std::map<QString, std::function<void()>> on_closed_;      // session path -> what to tell
  std::mutex open_mutex_;                                   // one conversation at a time
  unsigned long long tokens_ = 0;
};

}  // namespace korvelle::shell
