#include "qt_tray.h"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

namespace korvelle::shell {

QtTray::QtTray(TrayOptions options, QObject* parent) : QObject(parent), options_(std::move(options)), menu_(std::make_unique<QMenu>()) {
  for (const auto& item : options_.menu) {
    QAction* action = menu_->addAction(QString::fromStdString(item.label));
    action->setEnabled(true);
    const std::string id = item.id;
    connect(action, &QAction::triggered, this, [this, id] {
      if (options_.on_menu) options_.on_menu(id);
    });
  }
  icon_ = new QSystemTrayIcon(this);
  const QIcon image = QApplication::windowIcon();
  if (!image.isNull()) icon_->setIcon(image);
  icon_->setToolTip(QString::fromStdString(options_.tooltip));
  // Qt opens the context menu on the secondary button only; the primary button
  // arrives as Trigger (on release) or DoubleClick.
  icon_->setContextMenu(menu_.get());
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (!options_.on_click) return;
    switch (reason) {
      case QSystemTrayIcon::Trigger:
        options_.on_click(TrayClick::LeftRelease);
        break;
      case QSystemTrayIcon::DoubleClick:
        options_.on_click(TrayClick::LeftDoubleClick);
        break;
      default:
        options_.on_click(TrayClick::Other);
        break;
    }
  });
  icon_->show();
  // The icon goes while the application can still take it down: the tray outlives the
  // event loop as a child of the application object, and hiding an XEmbed icon's window
  // from the application's destructor crashes (the widgets are torn down by then).
  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
    delete icon_;
    icon_ = nullptr;
  });
}

QtTray::~QtTray() {
  if (icon_) icon_->hide();
}

void QtTray::set_tooltip(const std::string& text) {
  if (icon_) icon_->setToolTip(QString::fromStdString(text));
}

bool QtTray::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

}  // namespace korvelle::shell
