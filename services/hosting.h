#pragma once

// What the programs of services/ do once their objects are made: host them with the service
// manager and serve until the manager is gone for good or a name is lost, and say why it ended.

#include <string>
#include <vector>

#include "platform/api/service_host.h"

namespace tulkan {

/// An object to host and the name to register it under.
struct NamedService {
  std::string name;
  sp<HostedObject> object;
};

/// Connects to the service manager, registers each object under its name in order, detaches when
/// detach is true (see detachProcess(): whoever started the program learns its PID only once every
/// name is registered), then serves. Serving ends only in failure, so the Status returned is always
/// one, with the message
/// - "no service manager answers at PATH";
/// - "cannot register NAME: TEXT" for the first name the manager refused;
/// - detachProcess()'s failure, "cannot fork: TEXT";
/// - one line "cannot register NAME: TEXT" for each name a restarted manager refused;
/// - "the service manager closed the connection" when no manager came back;
/// - serve()'s own message when serving itself failed.
Status hostServices(const std::vector<NamedService>& services, bool detach);

}  // namespace tulkan
