// The gateway's MQTT client: libmosquitto (Debian's libmosquitto-dev) with
// its own network thread, which reconnects with a back-off of its own (1 s
// doubling to 30 s) for as long as the gateway runs.  The session is kept
// by the broker between connections (clean session off, one client id per
// lab), so the commands sent while the gateway was away reach it, and the
// messages of QoS 1 and 2 that it publishes while the broker is away are
// kept and sent once it is back.
#ifndef QM_CLI_GATEWAY_MQTT_H
#define QM_CLI_GATEWAY_MQTT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

struct mosquitto;
struct mosquitto_message;

namespace gateway {

struct MqttOptions {
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string ca_file;  // TLS: the CA that signed the broker's certificate ("" the system's)
    std::string user, password;  // "" no user
    std::string client_id;
    std::string will_topic, will_payload;  // retained, QoS 1
    int keepalive_s = 30;
};

// mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883); false with a message.
bool ParseBrokerUrl(const std::string &url, MqttOptions *options, std::string *error);
// The user on the first line of a file and the password on the second;
// false with a message.
bool ReadCredentials(const std::string &path, MqttOptions *options, std::string *error);

class MqttClient {
public:
    using OnConnect = std::function<void()>;
    using OnMessage = std::function<void(const std::string &topic, const std::string &payload)>;

    MqttClient();
    ~MqttClient();
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;

    // Starts the network thread, which connects and keeps connecting.
    // on_connect runs on that thread after every connect, on_message for
    // every message that comes in.  False with a message when the options
    // cannot be used at all (a bad CA file, no memory).
    bool Start(const MqttOptions &options, OnConnect on_connect, OnMessage on_message, std::string *error);
    // From any thread.  QoS 0 is dropped while no broker is connected
    // (counted); QoS 1 and 2 are kept until the broker has them.
    void Publish(const std::string &topic, const std::string &payload, int qos, bool retain);
    void Subscribe(const std::string &pattern, int qos);
    // Waits up to `flush_ms` for the broker to have every message of QoS 1
    // and 2, then disconnects (no will) and stops the thread.
    void Stop(int flush_ms);

    bool Connected() const { return connected_; }
    uint64_t Published() const { return published_; }
    uint64_t Dropped() const { return dropped_; }
    uint64_t Connects() const { return connects_; }
    size_t Unacknowledged() const;

private:
    static void OnConnected(mosquitto *, void *self, int rc);
    static void OnDisconnected(mosquitto *, void *self, int rc);
    static void OnAcknowledged(mosquitto *, void *self, int mid);
    static void OnMessageIn(mosquitto *, void *self, const mosquitto_message *message);
    static void OnLog(mosquitto *, void *self, int level, const char *text);

    mosquitto *client_ = nullptr;
    MqttOptions options_;
    OnConnect on_connect_;
    OnMessage on_message_;
    std::atomic<bool> connected_{false};
    std::atomic<uint64_t> published_{0}, dropped_{0}, connects_{0};
    mutable std::mutex pending_mutex_;
    // Message ids of QoS 1 and 2 not yet acknowledged.  Held across the
    // publish call, so that an acknowledgement cannot come before its id is
    // noted (the client calls back with its own locks released).
    std::set<int> pending_;
    bool started_ = false;
    // The client's last error logged.  A lock of its own: the client calls
    // the log back with its log lock held, also from inside a publish made
    // with pending_mutex_ held, so taking pending_mutex_ there would be a
    // lock order that deadlocks with a publish of another thread.
    std::mutex log_mutex_;
    std::string last_log_;  // under log_mutex_
};

}  // namespace gateway

#endif
