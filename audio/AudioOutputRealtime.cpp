#include "audio/AudioOutputRealtime.h"

#include <dbus/dbus.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

constexpr const char* kDefaultSystemBus = "unix:path=/var/run/dbus/system_bus_socket";
constexpr const char* kRealtimeKitService = "org.freedesktop.RealtimeKit1";
constexpr const char* kRealtimeKitPath = "/org/freedesktop/RealtimeKit1";
// How long a call to RealtimeKit may take; it answers at once when it runs.
constexpr int kRealtimeKitTimeoutMs = 2000;
// RealtimeKit's own default for the longest time a real-time thread may run without blocking, used when
// it does not tell its limit.
constexpr int64_t kDefaultRealtimeKitRttimeUs = 200000;

std::string TakeError(DBusError& error, const char* fallback) {
    std::string text = dbus_error_is_set(&error) && error.message ? error.message : fallback;
    dbus_error_free(&error);
    return text;
}

// An integer property of RealtimeKit; false when it cannot be read (older versions have none).
bool RealtimeKitProperty(DBusConnection* bus, const char* name, int64_t* value) {
    DBusMessage* call = dbus_message_new_method_call(kRealtimeKitService, kRealtimeKitPath,
                                                     "org.freedesktop.DBus.Properties", "Get");
    if (!call) return false;
    const char* interface = kRealtimeKitService;
    bool ok = false;
    if (dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, kRealtimeKitTimeoutMs, &error);
        dbus_error_free(&error);
        DBusMessageIter args;
        if (reply && dbus_message_iter_init(reply, &args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_VARIANT) {
            DBusMessageIter variant;
            dbus_message_iter_recurse(&args, &variant);
            const int type = dbus_message_iter_get_arg_type(&variant);
            if (type == DBUS_TYPE_INT32) {
                dbus_int32_t v = 0;
                dbus_message_iter_get_basic(&variant, &v);
                *value = v;
                ok = true;
            } else if (type == DBUS_TYPE_INT64) {
                dbus_int64_t v = 0;
                dbus_message_iter_get_basic(&variant, &v);
                *value = v;
                ok = true;
            }
        }
        if (reply) dbus_message_unref(reply);
    }
    dbus_message_unref(call);
    return ok;
}

// RealtimeKit only serves a process whose real-time threads cannot run away: RLIMIT_RTTIME (soft and
// hard) at or below its limit. The limits are only ever lowered here.
void LimitRealtimeRuntime(int64_t microseconds) {
    rlimit limit = {};
    if (microseconds <= 0 || getrlimit(RLIMIT_RTTIME, &limit) != 0) return;
    const auto most = static_cast<rlim_t>(microseconds);
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > most) limit.rlim_max = most;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_RTTIME, &limit);
}

}  // namespace

bool ThisThreadIsRealtime() {
    // The kernel's answer: pthread_getschedparam answers with what the C library saw last, which misses a
    // change made from outside the thread (RealtimeKit's).
    const int policy = sched_getscheduler(0);
    if (policy < 0) return false;
    const int base = policy & ~SCHED_RESET_ON_FORK;
    return base == SCHED_RR || base == SCHED_FIFO;
}

int MakeThisThreadRealtime(int32_t priority) {
    const int lowest = sched_get_priority_min(SCHED_RR);
    const int highest = sched_get_priority_max(SCHED_RR);
    sched_param param = {};
    param.sched_priority = std::clamp(static_cast<int>(priority), lowest, highest);
    // Threads and processes started from this thread begin at normal priority.
    const int policy = SCHED_RR | SCHED_RESET_ON_FORK;
    const int error = pthread_setschedparam(pthread_self(), policy, &param);
    if (error != EPERM) return error;
    // Without CAP_SYS_NICE the kernel allows priorities up to RLIMIT_RTPRIO.
    rlimit limit = {};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur < static_cast<rlim_t>(lowest) || limit.rlim_cur >= static_cast<rlim_t>(param.sched_priority)) {
        return error;
    }
    param.sched_priority = static_cast<int>(limit.rlim_cur);
    return pthread_setschedparam(pthread_self(), policy, &param);
}

int64_t ThisThreadKernelId() { return static_cast<int64_t>(gettid()); }

bool RequestRealtimeKit(int64_t threadId, int32_t priority, std::string* why) {
    std::string ignored;
    std::string& reason = why ? *why : ignored;
    if (threadId <= 0) {
        reason = "no thread";
        return false;
    }
    dbus_threads_init_default();
    DBusError error;
    dbus_error_init(&error);
    // A private connection of this call's own, to the bus the environment names now (libdbus's shared
    // connections read it once per process).
    const char* named = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const char* address = named && named[0] ? named : kDefaultSystemBus;
    DBusConnection* bus = dbus_connection_open_private(address, &error);
    if (!bus) {
        reason = TakeError(error, "no system bus");
        return false;
    }
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    if (!dbus_bus_register(bus, &error)) {
        reason = TakeError(error, "the system bus did not register the connection");
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
        return false;
    }

    int64_t most = priority;
    if (RealtimeKitProperty(bus, "MaxRealtimePriority", &most) && most >= 1) {
        priority = static_cast<int32_t>(std::min<int64_t>(priority, most));
    }
    int64_t rttime = kDefaultRealtimeKitRttimeUs;
    if (!RealtimeKitProperty(bus, "RTTimeUSecMax", &rttime) || rttime <= 0) rttime = kDefaultRealtimeKitRttimeUs;
    LimitRealtimeRuntime(rttime);

    bool granted = false;
    DBusMessage* call =
        dbus_message_new_method_call(kRealtimeKitService, kRealtimeKitPath, kRealtimeKitService, "MakeThreadRealtime");
    const dbus_uint64_t thread = static_cast<dbus_uint64_t>(threadId);
    const dbus_uint32_t asked = static_cast<dbus_uint32_t>(std::max(priority, 1));
    if (call && dbus_message_append_args(call, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &asked, DBUS_TYPE_INVALID)) {
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, kRealtimeKitTimeoutMs, &error);
        if (reply) {
            granted = true;
            dbus_message_unref(reply);
        } else {
            reason = TakeError(error, "no answer");
        }
    } else {
        reason = "out of memory";
    }
    if (call) dbus_message_unref(call);
    dbus_error_free(&error);
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return granted;
}
