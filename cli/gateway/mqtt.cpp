/*
 * Reads the broker's address and credentials, and runs an MQTT connection on the library's network
 * thread. Start sets up the client, its will and its callbacks before that thread exists;
 * afterwards other threads publish while connects and messages come in on the network thread. The
 * static callbacks find their object through the pointer given to mosquitto_new. Both sides share
 * the set of unacknowledged ids under a mutex, and the connection flag and counters as atomics.
 * Stop waits on that set, ends the thread and then frees the client.
 */
#include "mqtt.h"

#include <mosquitto.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace gateway {

bool ParseBrokerUrl(const std::string &url, MqttOptions *options, std::string *error) {
    const std::string form = "give mqtt://HOST[:PORT] or mqtts://HOST[:PORT], such as mqtt://127.0.0.1:1883";
    std::string rest;
    if (url.compare(0, 7, "mqtt://") == 0) {
        options->tls = false;
        options->port = 1883;
        rest = url.substr(7);
    } else if (url.compare(0, 8, "mqtts://") == 0) {
        options->tls = true;
        options->port = 8883;
        rest = url.substr(8);
    } else {
        *error = "'" + url + "' is not a broker address: " + form;
        return false;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    const auto colon = rest.rfind(':');
    std::string host = rest.substr(0, colon);
    if (colon != std::string::npos) {
        const std::string port = rest.substr(colon + 1);
        char *end = nullptr;
        const long p = std::strtol(port.c_str(), &end, 10);
        // For "1883x" strtol stops at the 'x', so *end is not 0 and the port is refused.
        if (port.empty() || *end != 0 || p < 1 || p > 65535) {
            *error = "'" + url + "': the port must be 1 to 65535";
            return false;
        }
        options->port = int(p);
    }
    // Turns away what would otherwise pass as a host name, such as "me@lab" or the "[::1]" of
    // "[::1]:1883".
    if (host.empty() || host.find_first_of("/@?#[] ") != std::string::npos) {
        *error = "'" + url + "' names no host: " + form;
        return false;
    }
    options->host = host;
    return true;
}

bool ReadCredentials(const std::string &path, MqttOptions *options, std::string *error) {
    std::ifstream in(path);
    std::string user, password;
    if (!in || !std::getline(in, user)) {
        *error = path + ": cannot be read (the user on the first line, the password on the second)";
        return false;
    }
    // A missing second line is no error: the password then stays empty.
    std::getline(in, password);
    // A file with CRLF line ends leaves a '\r' on each line, which would otherwise become part of
    // the user and the password.
    for (std::string *s : {&user, &password})
        if (!s->empty() && s->back() == '\r') s->pop_back();
    if (user.empty()) {
        *error = path + ": the first line (the user) is empty";
        return false;
    }
    options->user = user;
    options->password = password;
    return true;
}

MqttClient::MqttClient() { mosquitto_lib_init(); }

// Stop(0) does not wait for acknowledgements. The client has to be gone before the library is
// cleaned up.
MqttClient::~MqttClient() {
    Stop(0);
    mosquitto_lib_cleanup();
}

bool MqttClient::Start(const MqttOptions &options, OnConnect on_connect, OnMessage on_message, std::string *error) {
    options_ = options;
    on_connect_ = std::move(on_connect);
    on_message_ = std::move(on_message);
    client_ = mosquitto_new(options.client_id.c_str(), /*clean_session=*/false, this);
    if (!client_) {
        *error = "the MQTT client could not be made";
        return false;
    }
    mosquitto_connect_callback_set(client_, OnConnected);
    mosquitto_disconnect_callback_set(client_, OnDisconnected);
    mosquitto_publish_callback_set(client_, OnAcknowledged);
    mosquitto_message_callback_set(client_, OnMessageIn);
    mosquitto_reconnect_delay_set(client_, 1, 30, true);
    int rc = MOSQ_ERR_SUCCESS;
    // rc carries the first failure down these steps, and the later ones are then skipped. They
    // come before the connect because the user and the will travel in the CONNECT packet and TLS
    // has to be ready for the handshake.
    if (!options.user.empty())
        rc = mosquitto_username_pw_set(client_, options.user.c_str(), options.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && !options.will_topic.empty())
        rc = mosquitto_will_set(client_, options.will_topic.c_str(), int(options.will_payload.size()),
                                options.will_payload.data(), 1, true);
    if (rc == MOSQ_ERR_SUCCESS && options.tls) {
        rc = mosquitto_tls_set(client_, options.ca_file.empty() ? nullptr : options.ca_file.c_str(),
                               options.ca_file.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = "TLS: " + std::string(mosquitto_strerror(rc)) + " (is " +
                     (options.ca_file.empty() ? std::string("/etc/ssl/certs") : options.ca_file) + " a CA file?)";
            return false;
        }
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("MQTT: ") + mosquitto_strerror(rc);
        return false;
    }
    mosquitto_log_callback_set(client_, OnLog);
    // A broker that is not there yet, or whose TLS handshake failed, is
    // tried again by the network thread, whichever step found it (the
    // handshake may end before this call returns or after).
    rc = mosquitto_connect_async(client_, options.host.c_str(), options.port, options.keepalive_s);
    // Only bad arguments and lack of memory end the start here; other errors are printed and left
    // to the network thread. An early return leaves client_ set and started_ false, so Stop then
    // frees the client without a disconnect.
    if (rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_NOMEM) {
        *error = "MQTT: " + options.host + ":" + std::to_string(options.port) + ": " + mosquitto_strerror(rc);
        return false;
    }
    if (rc != MOSQ_ERR_SUCCESS)
        std::fprintf(stderr, "qm5xxx gateway: the broker %s:%d: %s; trying again\n", options.host.c_str(), options.port,
                     rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
    rc = mosquitto_loop_start(client_);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("MQTT: ") + mosquitto_strerror(rc);
        return false;
    }
    started_ = true;
    return true;
}

void MqttClient::Publish(const std::string &topic, const std::string &payload, int qos, bool retain) {
    if (!client_) return;
    // The flag may turn stale right after this test; the publish below then reports no connection,
    // and for QoS 0 that counts as dropped too.
    if (qos == 0 && !connected_) {
        ++dropped_;
        return;
    }
    int mid = 0;
    std::unique_lock<std::mutex> lock(pending_mutex_, std::defer_lock);
    if (qos > 0) lock.lock();
    const int rc = mosquitto_publish(client_, &mid, topic.c_str(), int(payload.size()), payload.data(), qos, retain);
    // A message of QoS 1 or 2 stays in the client's queue while no broker
    // is connected (the call then says so) and goes out after the connect.
    const bool queued = rc == MOSQ_ERR_SUCCESS || (qos > 0 && rc == MOSQ_ERR_NO_CONN);
    if (!queued) {
        ++dropped_;
        return;
    }
    // Counts messages the library has taken, not those the broker has confirmed.
    ++published_;
    if (qos > 0) pending_.insert(mid);
}

// With no connection the library refuses the request and does not queue it, so the place to
// subscribe is on_connect.
void MqttClient::Subscribe(const std::string &pattern, int qos) {
    if (client_) mosquitto_subscribe(client_, nullptr, pattern.c_str(), qos);
}

size_t MqttClient::Unacknowledged() const {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    return pending_.size();
}

void MqttClient::Stop(int flush_ms) {
    if (!client_) return;
    if (started_) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(flush_ms);
        while (Unacknowledged() > 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A proper disconnect makes the broker discard the will and lets the network thread leave
        // its loop. loop_stop without force waits for that thread to end, so it has to come
        // second, and the client may be destroyed only after it, since the thread uses it.
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        started_ = false;
    }
    mosquitto_destroy(client_);
    client_ = nullptr;
}

void MqttClient::OnConnected(mosquitto *, void *self, int rc) {
    auto *c = static_cast<MqttClient *>(self);
    if (rc != 0) {
        std::fprintf(stderr, "qm5xxx gateway: the broker %s:%d refused the connection: %s\n", c->options_.host.c_str(),
                     c->options_.port, mosquitto_connack_string(rc));
        return;
    }
    c->connected_ = true;
    ++c->connects_;
    if (c->connects_ > 1)
        std::fprintf(stderr, "qm5xxx gateway: connected to the broker %s:%d again\n", c->options_.host.c_str(),
                     c->options_.port);
    if (c->on_connect_) c->on_connect_();
}

void MqttClient::OnDisconnected(mosquitto *, void *self, int rc) {
    auto *c = static_cast<MqttClient *>(self);
    // exchange reads and clears the flag in one step. A connection the broker refused never set
    // it, so no loss is reported for that, nor for the client's own disconnect, where rc is 0.
    const bool was = c->connected_.exchange(false);
    if (rc != 0 && was)
        std::fprintf(stderr, "qm5xxx gateway: lost the broker %s:%d (%s); connecting again\n", c->options_.host.c_str(),
                     c->options_.port, mosquitto_strerror(rc));
}

void MqttClient::OnAcknowledged(mosquitto *, void *self, int mid) {
    auto *c = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> lock(c->pending_mutex_);
    c->pending_.erase(mid);  // QoS 0 is acknowledged too, and was never noted
}

void MqttClient::OnLog(mosquitto *, void *self, int level, const char *text) {
    // The client's own errors (a TLS handshake that failed, with the
    // reason), each once until another one comes.
    if (level != MOSQ_LOG_ERR || !text) return;
    auto *c = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> lock(c->log_mutex_);
    if (c->last_log_ == text) return;
    c->last_log_ = text;
    std::fprintf(stderr, "qm5xxx gateway: MQTT: %s\n", text);
}

void MqttClient::OnMessageIn(mosquitto *, void *self, const mosquitto_message *message) {
    auto *c = static_cast<MqttClient *>(self);
    if (!c->on_message_ || !message->topic) return;
    // Built from the length and not up to a zero byte, since an MQTT payload may hold any bytes.
    const std::string payload(static_cast<const char *>(message->payload), size_t(message->payloadlen > 0 ? message->payloadlen : 0));
    c->on_message_(message->topic, payload);
}

}  // namespace gateway
