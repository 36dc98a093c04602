// The error report's records under the names the client has always used: they live in
// `report_event`, below both this client and the scrubber.
#pragma once

#include "velmor_daveziz_lib/report_event/event.hpp"

namespace velmor_daveziz_lib::sentry_report {

using report_event::Breadcrumb;
using report_event::DebugMeta;
using report_event::Event;
using report_event::Exception;
using report_event::Frame;
using report_event::Level;
using report_event::Mechanism;
using report_event::Stacktrace;
using report_event::Timestamp;
using report_event::User;

}  // namespace velmor_daveziz_lib::sentry_report
