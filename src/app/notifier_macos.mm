#include "app/notifier.h"

#import <Foundation/Foundation.h>
#import <UserNotifications/UserNotifications.h>

#include <QMetaObject>
#include <QPointer>

// The notification centre's delegate: a banner shows while the application is active
// too (by default it shows only while another application is), and a click on one of
// this application's notifications is reported to its notifier.
@interface ZunNotificationDelegate : NSObject <UNUserNotificationCenterDelegate> {
  QPointer<zun::app::DesktopNotifier> notifier_;
}
- (instancetype)initWithNotifier:(zun::app::DesktopNotifier*)notifier;
@end

@implementation ZunNotificationDelegate

- (instancetype)initWithNotifier:(zun::app::DesktopNotifier*)notifier {
  if ((self = [super init])) notifier_ = notifier;
  return self;
}

- (void)userNotificationCenter:(UNUserNotificationCenter*)center
       willPresentNotification:(UNNotification*)notification
         withCompletionHandler:(void (^)(UNNotificationPresentationOptions))completionHandler {
  (void)center;
  (void)notification;
  if (@available(macOS 11.0, *)) {
    completionHandler(UNNotificationPresentationOptionBanner | UNNotificationPresentationOptionList |
                      UNNotificationPresentationOptionSound);
  } else {
    completionHandler(UNNotificationPresentationOptionAlert | UNNotificationPresentationOptionSound);
  }
}

- (void)userNotificationCenter:(UNUserNotificationCenter*)center
    didReceiveNotificationResponse:(UNNotificationResponse*)response
             withCompletionHandler:(void (^)(void))completionHandler {
  (void)center;
  (void)response;
  // Delivered on a queue of the centre's choosing; the notifier lives on the main thread.
  QPointer<zun::app::DesktopNotifier> notifier = notifier_;
  if (notifier) {
    QMetaObject::invokeMethod(notifier.data(), [notifier] {
      if (notifier) emit notifier->activated();
    }, Qt::QueuedConnection);
  }
  completionHandler();
}

@end

namespace zun::app {

struct DesktopNotifier::Platform {
  ZunNotificationDelegate* delegate = nil;  // owned; the centre holds it weakly
};

DesktopNotifier::DesktopNotifier(QObject* parent) : QObject(parent), platform_(std::make_unique<Platform>()) {
  UNUserNotificationCenter* center = [UNUserNotificationCenter currentNotificationCenter];
  platform_->delegate = [[ZunNotificationDelegate alloc] initWithNotifier:this];
  center.delegate = platform_->delegate;
  [center requestAuthorizationWithOptions:(UNAuthorizationOptionAlert | UNAuthorizationOptionSound)
                        completionHandler:^(BOOL, NSError*) {
                        }];
}

DesktopNotifier::~DesktopNotifier() {
  UNUserNotificationCenter* center = [UNUserNotificationCenter currentNotificationCenter];
  if (center.delegate == platform_->delegate) center.delegate = nil;
#if !__has_feature(objc_arc)
  [platform_->delegate release];
#endif
  platform_->delegate = nil;
}

void DesktopNotifier::prepare() {}

void DesktopNotifier::show(const QString& summary, const QString& body) {
  UNMutableNotificationContent* content = [[UNMutableNotificationContent alloc] init];
  content.title = summary.toNSString();
  content.body = body.toNSString();
  UNNotificationRequest* request =
      [UNNotificationRequest requestWithIdentifier:[[NSUUID UUID] UUIDString] content:content trigger:nil];
#if !__has_feature(objc_arc)
  [content release];
#endif
  // A refusal (notifications turned off for the application) is told by the window.
  QPointer<DesktopNotifier> notifier = this;
  [[UNUserNotificationCenter currentNotificationCenter]
      addNotificationRequest:request
       withCompletionHandler:^(NSError* error) {
         if (!error) return;
         NSLog(@"zun.velto: the desktop notification failed: %@", error.localizedDescription);
         if (!notifier) return;
         QMetaObject::invokeMethod(notifier.data(), [notifier] {
           if (notifier) emit notifier->unavailable();
         }, Qt::QueuedConnection);
       }];
}

void DesktopNotifier::action_invoked(uint, const QString&) { emit activated(); }

}  // namespace zun::app
