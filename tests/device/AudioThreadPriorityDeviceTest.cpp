// Real-time scheduling of the output's callback thread on a real stream: a user-mode PulseAudio with a
// null sink of 2 channels (a stereo stream) or 6 (a surround stream), both the program's own libpulse
// streams, and the callback thread's policy read back from inside the callback. Each way a thread gets
// there is taken in turn: the kernel grants it (CAP_SYS_NICE, as the tests run as root), RLIMIT_RTPRIO
// grants it (the capability taken off the opening thread, whose new threads inherit that), RealtimeKit
// grants it (a stand-in service on a private bus, with neither capability nor limit), and everything
// refuses it: then the stream plays on at normal priority and the log has one line about it.

#include <gtest/gtest.h>
#include <dbus/dbus.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/AudioOutput.h"
#include "audio/AudioOutputRealtime.h"
#include "audio/ChannelLayout.h"
#include "tests/device/PulseServer.h"

namespace {

using device_test::Child;
using device_test::ReadText;
using device_test::ScopedEnv;
using device_test::WaitFor;

constexpr int32_t kRate = 48000;

// What the callback thread finds out about itself, recorded on every buffer.
struct CallbackProbe {
    std::atomic<int> calls{0};
    std::atomic<int> policy{-1};
    std::atomic<int> libraryPolicy{-1};  // pthread_getschedparam's
    std::atomic<int> priority{-1};
    std::atomic<int64_t> thread{0};

    // The kernel's view of the thread (pthread_getschedparam keeps what the C library saw last, and
    // misses RealtimeKit's change from outside).
    void Record() {
        const int p = sched_getscheduler(0);
        sched_param param = {};
        if (p >= 0 && sched_getparam(0, &param) == 0) {
            policy.store(p & ~SCHED_RESET_ON_FORK);
            priority.store(param.sched_priority);
        }
        int seen = -1;
        if (pthread_getschedparam(pthread_self(), &seen, &param) == 0) libraryPolicy.store(seen & ~SCHED_RESET_ON_FORK);
        thread.store(static_cast<int64_t>(gettid()));
        calls.fetch_add(1);
    }
    bool Realtime() const { return policy.load() == SCHED_RR || policy.load() == SCHED_FIFO; }
};

// CAP_SYS_NICE taken off the calling thread's effective set while this lives; threads it starts meanwhile
// inherit the lowered set. The permitted set keeps it, so it comes back.
class WithoutSysNice {
public:
    WithoutSysNice() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
        ok_ = syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutSysNice() {
        if (ok_) syscall(SYS_capset, &header_, saved_);
    }
    WithoutSysNice(const WithoutSysNice&) = delete;
    WithoutSysNice& operator=(const WithoutSysNice&) = delete;
    bool ok() const { return ok_; }

private:
    __user_cap_header_struct header_ = {};
    __user_cap_data_struct saved_[2] = {};
    bool ok_ = false;
};

// RLIMIT_RTPRIO (the process's) set while this lives, put back after.
class RtprioLimit {
public:
    explicit RtprioLimit(rlim_t soft) {
        if (getrlimit(RLIMIT_RTPRIO, &saved_) != 0) return;
        rlimit wanted = saved_;
        wanted.rlim_cur = soft;
        // Above the hard limit only with CAP_SYS_RESOURCE.
        if (wanted.rlim_max != RLIM_INFINITY && wanted.rlim_max < soft) wanted.rlim_max = soft;
        ok_ = setrlimit(RLIMIT_RTPRIO, &wanted) == 0;
    }
    ~RtprioLimit() {
        if (ok_) setrlimit(RLIMIT_RTPRIO, &saved_);
    }
    RtprioLimit(const RtprioLimit&) = delete;
    RtprioLimit& operator=(const RtprioLimit&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit saved_ = {};
    bool ok_ = false;
};

// RLIMIT_RTTIME as it was when this was made, put back when it goes: asking RealtimeKit lowers it for
// the whole process, and the tests after this one in the process start from the limit they found.
class RttimeLimitKept {
public:
    RttimeLimitKept() { ok_ = getrlimit(RLIMIT_RTTIME, &saved_) == 0; }
    ~RttimeLimitKept() {
        if (ok_) setrlimit(RLIMIT_RTTIME, &saved_);
    }
    RttimeLimitKept(const RttimeLimitKept&) = delete;
    RttimeLimitKept& operator=(const RttimeLimitKept&) = delete;

private:
    rlimit saved_ = {};
    bool ok_ = false;
};

// Both threads on the CPU the calling thread runs on while this lives, each put back on the CPUs it had.
class SameCpu {
public:
    SameCpu(pid_t first, pid_t second) {
        const int cpu = sched_getcpu();
        if (cpu < 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        for (const pid_t thread : {first, second}) {
            cpu_set_t had;
            if (sched_getaffinity(thread, sizeof(had), &had) != 0) return;
            kept_.emplace_back(thread, had);
            if (sched_setaffinity(thread, sizeof(one), &one) != 0) return;
        }
        ok_ = true;
    }
    ~SameCpu() {
        for (auto& [thread, had] : kept_) sched_setaffinity(thread, sizeof(had), &had);
    }
    SameCpu(const SameCpu&) = delete;
    SameCpu& operator=(const SameCpu&) = delete;
    bool ok() const { return ok_; }

private:
    std::vector<std::pair<pid_t, cpu_set_t>> kept_;
    bool ok_ = false;
};

// Whether a new thread started by the calling thread may take SCHED_RR at `priority` now.
bool NewThreadMayBeRealtime(int priority) {
    bool granted = false;
    std::thread([&] {
        sched_param param = {};
        param.sched_priority = priority;
        granted = pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
    }).join();
    return granted;
}

// A private bus (Debian's dbus-daemon with the session configuration) standing in for the system bus:
// DBUS_SYSTEM_BUS_ADDRESS points at it while this lives.
class PrivateSystemBus {
public:
    explicit PrivateSystemBus(const std::string& folder) {
        const std::string addressFile = folder + "/bus-address";
        if (!daemon_.Start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, addressFile,
                           folder + "/dbus.log")) {
            return;
        }
        WaitFor(30.0, [&] { return ReadText(addressFile).find('\n') != std::string::npos || !daemon_.Running(); });
        const std::string text = ReadText(addressFile);
        address_ = text.substr(0, text.find('\n'));
        if (!address_.empty()) env_.Set("DBUS_SYSTEM_BUS_ADDRESS", address_);
    }
    const std::string& address() const { return address_; }

private:
    Child daemon_;  // ends after the environment is put back
    ScopedEnv env_;
    std::string address_;
};

// A stand-in for RealtimeKit: owns org.freedesktop.RealtimeKit1 on the bus, tells its highest priority,
// records each MakeThreadRealtime call and grants it (SCHED_RR on the thread, with this object's own
// thread's capability) or refuses it.
class RealtimeKitStandIn {
public:
    RealtimeKitStandIn(const std::string& address, bool grant, int32_t maxPriority)
        : grant_(grant), maxPriority_(maxPriority) {
        DBusError error;
        dbus_error_init(&error);
        connection_ = dbus_connection_open_private(address.c_str(), &error);
        if (connection_ && dbus_bus_register(connection_, &error)) {
            owned_ = dbus_bus_request_name(connection_, "org.freedesktop.RealtimeKit1", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                           &error) == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
        }
        dbus_error_free(&error);
        if (connection_) thread_ = std::thread([this] { Serve(); });
    }
    ~RealtimeKitStandIn() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (connection_) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
    }
    RealtimeKitStandIn(const RealtimeKitStandIn&) = delete;
    RealtimeKitStandIn& operator=(const RealtimeKitStandIn&) = delete;

    bool owned() const { return owned_; }
    // The (thread, priority) of every MakeThreadRealtime call so far.
    std::vector<std::pair<uint64_t, uint32_t>> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void Serve() {
        while (!stop_ && dbus_connection_read_write(connection_, 100)) {
            while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
                DBusMessage* reply = nullptr;
                if (dbus_message_is_method_call(message, "org.freedesktop.DBus.Properties", "Get")) {
                    reply = PropertyReply(message);
                } else if (dbus_message_is_method_call(message, "org.freedesktop.RealtimeKit1", "MakeThreadRealtime")) {
                    reply = MakeRealtimeReply(message);
                }
                if (reply) {
                    dbus_connection_send(connection_, reply, nullptr);
                    dbus_message_unref(reply);
                }
                dbus_message_unref(message);
            }
        }
    }

    DBusMessage* PropertyReply(DBusMessage* call) const {
        const char* interface = nullptr;
        const char* name = nullptr;
        if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                                   DBUS_TYPE_INVALID)) {
            return dbus_message_new_error(call, DBUS_ERROR_INVALID_ARGS, "two strings expected");
        }
        DBusMessage* reply = dbus_message_new_method_return(call);
        DBusMessageIter args;
        DBusMessageIter variant;
        dbus_message_iter_init_append(reply, &args);
        if (std::string(name) == "MaxRealtimePriority") {
            const dbus_int32_t value = maxPriority_;
            dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, "i", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &value);
        } else if (std::string(name) == "RTTimeUSecMax") {
            const dbus_int64_t value = 200000;
            dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, "x", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT64, &value);
        } else {
            dbus_message_unref(reply);
            return dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_PROPERTY, name);
        }
        dbus_message_iter_close_container(&args, &variant);
        return reply;
    }

    DBusMessage* MakeRealtimeReply(DBusMessage* call) {
        dbus_uint64_t thread = 0;
        dbus_uint32_t priority = 0;
        if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &priority,
                                   DBUS_TYPE_INVALID)) {
            return dbus_message_new_error(call, DBUS_ERROR_INVALID_ARGS, "(tu) expected");
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.emplace_back(thread, priority);
        }
        if (!grant_ || static_cast<int32_t>(priority) > maxPriority_) {
            return dbus_message_new_error(call, DBUS_ERROR_ACCESS_DENIED, "refused by the test");
        }
        sched_param param = {};
        param.sched_priority = static_cast<int>(priority);
        if (sched_setscheduler(static_cast<pid_t>(thread), SCHED_RR | SCHED_RESET_ON_FORK, &param) != 0) {
            return dbus_message_new_error(call, DBUS_ERROR_FAILED, "sched_setscheduler failed");
        }
        return dbus_message_new_method_return(call);
    }

    const bool grant_;
    const int32_t maxPriority_;
    DBusConnection* connection_ = nullptr;
    bool owned_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::pair<uint64_t, uint32_t>> requests_;
};

// A process the kernel refuses real-time scheduling (no RLIMIT_RTPRIO, CAP_SYS_NICE off the calling
// thread and the threads it starts) and a RealtimeKit stand-in on a private bus that grants it or not, up
// to `maxPriority`; RLIMIT_RTTIME is put back when this goes. ok() says whether all of it is in place.
class OnlyRealtimeKit {
public:
    OnlyRealtimeKit(const std::string& folder, bool grant, int32_t maxPriority)
        : bus_(folder), realtimeKit_(bus_.address(), grant, maxPriority), noLimit_(0) {
        // The stand-in's thread keeps the capability: it was started before it was taken off.
        withoutCapability_.emplace();
    }
    bool ok() const {
        return !bus_.address().empty() && realtimeKit_.owned() && noLimit_.ok() && withoutCapability_->ok();
    }
    RealtimeKitStandIn& realtimeKit() { return realtimeKit_; }

private:
    RttimeLimitKept rttime_;
    PrivateSystemBus bus_;
    RealtimeKitStandIn realtimeKit_;
    RtprioLimit noLimit_;
    std::optional<WithoutSysNice> withoutCapability_;
};

// Lines of `text` that contain `part`.
int LinesWith(const std::string& text, const std::string& part) {
    std::istringstream in(text);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.find(part) != std::string::npos ? 1 : 0;
    return count;
}

constexpr const char* kRefusedLine = "real-time scheduling refused";

class AudioThreadPriority : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override {
        const int32_t channels = GetParam();
        std::string module = "--load=module-null-sink sink_name=qvprio rate=48000 format=float32le norewinds=1 channels=" +
                             std::to_string(channels);
        if (channels == 6) module += " channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right";
        ASSERT_NO_FATAL_FAILURE(pulse_.Start("/tmp/qv_priority_XXXXXX", "qvprio", module));
    }

    void TearDown() override {
        StopOutput();
        pulse_.Stop();
    }

    // The program's output on the sink, both renders recording their thread; waits for the first buffers.
    void StartOutput() {
        const int32_t channels = GetParam();
        output_ = std::make_unique<AudioOutput>();
        output_->requestedChannels = channels;
        if (channels == 6) output_->channelRoles = {RoleL, RoleR, RoleC, RoleLFE, RoleLs, RoleRs};
        CallbackProbe* probe = &probe_;
        StartAudio(
            *output_,
            [probe](float* left, float* right, int32_t frames) {
                std::fill(left, left + frames, 0.0f);
                std::fill(right, right + frames, 0.0f);
                probe->Record();
            },
            nullptr, kRate,
            [probe](float* interleaved, int32_t ch, int32_t frames) {
                std::fill(interleaved, interleaved + static_cast<size_t>(ch) * static_cast<size_t>(frames), 0.0f);
                probe->Record();
            });
        ASSERT_TRUE(output_->streamOpen) << output_->status << "\n" << ReadText(pulse_.log);
        ASSERT_EQ(output_->openedChannels, channels);
        ASSERT_TRUE(output_->pulse) << "every stream on PulseAudio is the program's own";
        ASSERT_TRUE(WaitFor(60.0, [&] { return probe_.calls.load() > 3; })) << "no buffers";
    }

    void StopOutput() {
        if (output_) StopAudio(*output_);
        output_.reset();
    }

    device_test::PulseServer pulse_;
    CallbackProbe probe_;
    std::unique_ptr<AudioOutput> output_;
};

TEST_P(AudioThreadPriority, TheKernelGrantsItToTheCallbackThread) {
    if (!NewThreadMayBeRealtime(kAudioThreadPriority)) GTEST_SKIP() << "this machine grants no real-time scheduling";
    ASSERT_NO_FATAL_FAILURE(StartOutput());
    EXPECT_TRUE(probe_.Realtime()) << "policy " << probe_.policy.load();
    EXPECT_EQ(probe_.libraryPolicy.load(), probe_.policy.load());
    EXPECT_EQ(probe_.priority.load(), kAudioThreadPriority);
    EXPECT_EQ(output_->realtimeKitThread.load(), 0) << "nothing is left for RealtimeKit";
    StopOutput();
}

TEST_P(AudioThreadPriority, RlimitRtprioGrantsItWithoutTheCapability) {
    RtprioLimit limit(static_cast<rlim_t>(kAudioThreadPriority));
    if (!limit.ok()) GTEST_SKIP() << "RLIMIT_RTPRIO cannot be raised to " << kAudioThreadPriority << " here";
    WithoutSysNice withoutCapability;
    ASSERT_TRUE(withoutCapability.ok());
    ASSERT_TRUE(NewThreadMayBeRealtime(kAudioThreadPriority));
    ASSERT_NO_FATAL_FAILURE(StartOutput());
    EXPECT_TRUE(probe_.Realtime()) << "policy " << probe_.policy.load();
    EXPECT_EQ(probe_.priority.load(), kAudioThreadPriority);
    StopOutput();
}

TEST_P(AudioThreadPriority, RealtimeKitGrantsItWhenTheKernelRefuses) {
    // RealtimeKit allows less than the program asks for: the request follows its limit.
    OnlyRealtimeKit only(pulse_.folder, true, kAudioThreadPriority - 4);
    ASSERT_TRUE(only.ok());
    RealtimeKitStandIn& realtimeKit = only.realtimeKit();
    ASSERT_FALSE(NewThreadMayBeRealtime(1));

    ASSERT_NO_FATAL_FAILURE(StartOutput());
    EXPECT_FALSE(probe_.Realtime()) << "the kernel refused the callback thread";
    testing::internal::CaptureStderr();
    ServiceAudioThreadPriority(*output_);  // what the user interface does between its frames
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(LinesWith(log, kRefusedLine), 0) << log;
    ASSERT_EQ(realtimeKit.Requests().size(), 1u);
    EXPECT_EQ(static_cast<int64_t>(realtimeKit.Requests()[0].first), probe_.thread.load());
    EXPECT_EQ(realtimeKit.Requests()[0].second, static_cast<uint32_t>(kAudioThreadPriority - 4));
    EXPECT_TRUE(WaitFor(30.0, [&] { return probe_.Realtime(); })) << "policy " << probe_.policy.load();
    EXPECT_EQ(probe_.priority.load(), kAudioThreadPriority - 4);
    ServiceAudioThreadPriority(*output_);
    EXPECT_EQ(realtimeKit.Requests().size(), 1u) << "one request per stream";
    StopOutput();
}

// RealtimeKit's grant comes with RLIMIT_RTTIME: a real-time thread of the process that runs that long
// without blocking takes the whole process down. Stopping the stream must not leave the callback thread
// running while it waits for the stopping thread, which on a busy machine may not get a CPU for most of
// a second: here it shares one CPU with the real-time callback thread, so it runs only when that thread
// blocks (or when the kernel's real-time throttling lets it, after 950 ms).
TEST_P(AudioThreadPriority, AStreamStopsUnderRealtimeKitsLimitWhileTheStoppingThreadWaitsForTheCpu) {
    OnlyRealtimeKit only(pulse_.folder, true, kAudioThreadPriority);
    ASSERT_TRUE(only.ok());

    ASSERT_NO_FATAL_FAILURE(StartOutput());
    ServiceAudioThreadPriority(*output_);
    ASSERT_TRUE(WaitFor(30.0, [&] { return probe_.Realtime(); })) << "policy " << probe_.policy.load();
    rlimit limit = {};
    ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &limit), 0);
    ASSERT_NE(limit.rlim_max, RLIM_INFINITY) << "RealtimeKit's limit is in place";

    const pid_t callbackThread = static_cast<pid_t>(probe_.thread.load());
    SameCpu sharing(callbackThread, gettid());
    ASSERT_TRUE(sharing.ok());
    const int before = probe_.calls.load();
    ASSERT_TRUE(WaitFor(30.0, [&] { return probe_.calls.load() > before + 2; })) << "the stream plays on";
    StopOutput();  // a kill for RLIMIT_RTTIME ends the test program here
    const std::string task = "/proc/self/task/" + std::to_string(callbackThread);
    EXPECT_NE(access(task.c_str(), F_OK), 0) << "the callback thread has ended";
}

TEST_P(AudioThreadPriority, RefusedEverywhereTheStreamPlaysOnWithOneLogLine) {
    OnlyRealtimeKit only(pulse_.folder, false, kAudioThreadPriority);
    ASSERT_TRUE(only.ok());

    ASSERT_NO_FATAL_FAILURE(StartOutput());
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) ServiceAudioThreadPriority(*output_);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(LinesWith(log, kRefusedLine), 1) << log;
    EXPECT_EQ(LinesWith(log, "normal priority"), 1) << log;
    EXPECT_EQ(only.realtimeKit().Requests().size(), 1u);
    EXPECT_FALSE(probe_.Realtime()) << "policy " << probe_.policy.load();
    // Nothing else changes: the stream keeps running and its buffers keep coming.
    const int before = probe_.calls.load();
    EXPECT_TRUE(WaitFor(30.0, [&] { return probe_.calls.load() > before + 10; }));
    EXPECT_TRUE(output_->streamOpen);
    EXPECT_EQ(output_->status, "");
    StopOutput();
}

INSTANTIATE_TEST_SUITE_P(Streams, AudioThreadPriority, ::testing::Values(2, 6),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return info.param == 2 ? std::string("rtaudio_stereo") : std::string("pulse_surround");
                         });

}  // namespace
