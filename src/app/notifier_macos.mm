#include "app/notifier.h"

#import <Foundation/Foundation.h>
#import <UserNotifications/UserNotifications.h>

// A click on the notification activates the application, which reopens the window
// (ApplicationActivate, see window.cpp); `activated` is therefore not needed here.

namespace zun::app {

struct DesktopNotifier::Platform {};

DesktopNotifier::DesktopNotifier(QObject* parent) : QObject(parent), platform_(std::make_unique<Platform>()) {
  [[UNUserNotificationCenter currentNotificationCenter]
      requestAuthorizationWithOptions:(UNAuthorizationOptionAlert | UNAuthorizationOptionSound)
                    completionHandler:^(BOOL, NSError*) {
                    }];
}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::prepare() {}

void DesktopNotifier::show(const QString& summary, const QString& body) {
  UNMutableNotificationContent* content = [[UNMutableNotificationContent alloc] init];
  content.title = summary.toNSString();
  content.body = body.toNSString();
  UNNotificationRequest* request =
      [UNNotificationRequest requestWithIdentifier:[[NSUUID UUID] UUIDString] content:content trigger:nil];
  [[UNUserNotificationCenter currentNotificationCenter]
      addNotificationRequest:request
       withCompletionHandler:^(NSError* error) {
         if (error) NSLog(@"zun.velto: the desktop notification failed: %@", error.localizedDescription);
       }];
}

void DesktopNotifier::action_invoked(uint, const QString&) { emit activated(); }

}  // namespace zun::app
