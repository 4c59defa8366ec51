// qm5xxx gateway: the command.  Reads the units (lab file, --unit), opens
// the library, connects to the broker and serves /metrics, then runs until
// Ctrl-C, SIGTERM or --run-for.
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "common.h"
#include "gateway.h"
#include "gateway_cli.h"
#include "mqtt.h"
#include "qm_5xxx.h"
#include "server.h"

namespace cli {
namespace {

// The type that a signal handler may write; the waiting loop in RunGateway polls it.
volatile std::sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

// The command line's values. An empty text means that the option was not given, and run_for 0
// means no time limit.
struct GatewayOptions {
    std::string lab;
    std::vector<std::string> units;
    std::string name;
    std::string mqtt;
    std::string mqtt_ca;
    std::string mqtt_credentials;
    std::string metrics;
    int threads = 32;
    int run_for = 0;
};

// Lets the gateway run for metrics alone: it always has a publisher to call and needs no test for
// MQTT.
class NoPublisher : public gateway::Publisher {
public:
    void Publish(const std::string &, const std::string &, int, bool) override {}
};

// Passes messages on to a client it does not own, which must outlive it.
class MqttPublisher : public gateway::Publisher {
public:
    explicit MqttPublisher(gateway::MqttClient &client) : client_(client) {}
    void Publish(const std::string &topic, const std::string &payload, int qos, bool retain) override {
        client_.Publish(topic, payload, qos, retain);
    }

private:
    gateway::MqttClient &client_;
};

// The lab's name in the topics: --name, else the lab file's name without
// its folder and extension, else "lab".
std::string LabName(const GatewayOptions &o) {
    std::string name = o.name;
    if (name.empty() && !o.lab.empty()) {
        // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is
        // kept. "labs/bench.v2.json" becomes "bench.v2.json", then "bench.v2" below, and TopicName
        // makes it "bench-v2".
        name = o.lab.substr(o.lab.find_last_of('/') + 1);
        const auto dot = name.rfind('.');
        // A dot in first place is no extension: cutting there would leave nothing of ".bench".
        if (dot != std::string::npos && dot > 0) name.erase(dot);
    }
    name = gateway::TopicName(name);
    // A name with no usable character, such as "***", comes back empty from TopicName and would
    // leave an empty level in every topic.
    return name.empty() ? "lab" : name;
}

// Every option is checked before the library is opened, so a usage error returns with nothing to
// undo. After that each failing exit has to take down what is already running: the metrics thread,
// if there is one, and the library.
int RunGateway(const GatewayOptions &o) {
    std::vector<LabUnit> lab;
    std::string error;
    if (!o.lab.empty() && !LoadLab(o.lab, &lab, &error)) return UsageError(error);
    // Units from --unit are added to those of the lab file, so MakeUnits below sees both together
    // when it looks for duplicates and shared names.
    for (const auto &text : o.units) {
        LabUnit unit;
        if (!ParseUnitText(text, true, &unit, &error)) return UsageError("--unit: " + error);
        lab.push_back(unit);
    }
    if (lab.empty()) return UsageError("no units: give --lab FILE or --unit KIND@HOST");
    if (o.mqtt.empty() && o.metrics.empty())
        return UsageError("nowhere to publish: give --mqtt URL, --metrics ADDRESS:PORT or both");
    std::vector<gateway::UnitInfo> units;
    if (!gateway::MakeUnits(lab, &units, &error)) return UsageError(error);
    const std::string lab_name = LabName(o);

    gateway::MqttOptions mqtt_options;
    if (!o.mqtt.empty()) {
        if (!gateway::ParseBrokerUrl(o.mqtt, &mqtt_options, &error)) return UsageError("--mqtt: " + error);
        if (!o.mqtt_credentials.empty() && !gateway::ReadCredentials(o.mqtt_credentials, &mqtt_options, &error))
            return UsageError("--mqtt-credentials: " + error);
        // Refused rather than ignored, since otherwise the user could believe that the connection
        // is checked against the CA file.
        if (!o.mqtt_ca.empty() && !mqtt_options.tls)
            return UsageError("--mqtt-ca: the broker address is mqtt://, which is not encrypted: give mqtts://");
        mqtt_options.ca_file = o.mqtt_ca;
        // A broker allows one connection per client id and drops the older one when the id comes
        // again, so two gateways on one broker need different lab names.
        mqtt_options.client_id = "qm5xxx-gateway-" + lab_name;
        // The broker itself publishes the will when the connection ends without a proper
        // disconnect. It has to be the status topic on which Announce says "online", or a crashed
        // gateway would go on looking alive.
        mqtt_options.will_topic = gateway::LabTopic(lab_name, "status");
        mqtt_options.will_payload = "offline";
    }
    std::string metrics_host;
    int metrics_port = 0;
    if (!o.metrics.empty() && !panel::ParseListen(o.metrics, &metrics_host, &metrics_port, &error))
        return UsageError("--metrics: " + error);

    const int32_t opened = Qm_Open();
    if (opened != QM_OK) {
        Qm_Close();
        std::string hint = OpenHint(opened);
        std::fprintf(stderr, "qm5xxx: the library did not open: %s%s\n", DescribeStatus(opened).c_str(),
                     hint.empty() ? "" : ("\n" + hint).c_str());
        return kExitFailure;
    }

    // The order of these declarations matters: the gateway refers to its publisher, which refers
    // to the client, and objects are destroyed in reverse order.
    gateway::MqttClient mqtt;
    MqttPublisher mqtt_publisher(mqtt);
    NoPublisher no_publisher;
    gateway::Publisher &publisher = o.mqtt.empty() ? static_cast<gateway::Publisher &>(no_publisher) : mqtt_publisher;
    gateway::Gateway gw(lab_name, units, o.threads, publisher);

    httplib::Server metrics;
    std::thread serving;
    if (!o.metrics.empty()) {
        metrics.set_address_family(AF_INET);
        metrics.new_task_queue = [] { return new httplib::ThreadPool(2); };
        // Runs on the server's own threads and refers to gw and mqtt, so the server has to be
        // stopped and its thread joined before either is destroyed.
        metrics.Get("/metrics", [&](const httplib::Request &, httplib::Response &res) {
            gateway::Gateway::MqttCounters counters{mqtt.Connected(), mqtt.Published(), mqtt.Dropped(), mqtt.Connects()};
            res.set_content(gw.Metrics(o.mqtt.empty() ? nullptr : &counters), "text/plain; version=0.0.4; charset=utf-8");
        });
        // With port 0 the system picks a free port, which is stored in metrics_port so that the
        // startup line shows the real one. Binding is done here and not in the serving thread, so
        // that a failure can still end the command with a message.
        bool bound = metrics_port == 0 ? (metrics_port = metrics.bind_to_any_port(metrics_host)) > 0
                                       : metrics.bind_to_port(metrics_host, metrics_port);
        if (!bound) {
            Qm_Close();
            std::fprintf(stderr, "qm5xxx: --metrics: cannot listen on %s (in use, or not an address of this machine)\n",
                         o.metrics.c_str());
            return kExitFailure;
        }
        serving = std::thread([&metrics] { metrics.listen_after_bind(); });
    }
    // "+" matches exactly one topic level, so for the lab "bench" this one subscription,
    // qm5xxx/bench/+/set, covers every unit.
    const std::string commands = gateway::UnitTopic(lab_name, "+", "set");
    if (!o.mqtt.empty()) {
        bool started = mqtt.Start(
            mqtt_options,
            [&] {
                // Subscribing belongs in the connect callback because a new connection may start
                // without the old subscriptions. QoS 2 asks for delivery exactly once, as a
                // repeated command would switch an output again.
                mqtt.Subscribe(commands, 2);
                gw.Announce();
            },
            [&](const std::string &topic, const std::string &payload) { gw.OnMessage(topic, payload); }, &error);
        if (!started) {
            std::fprintf(stderr, "qm5xxx: --mqtt: %s\n", error.c_str());
            // A std::thread destroyed while still joinable ends the whole process, so the server
            // is stopped and joined before the return.
            if (serving.joinable()) {
                metrics.stop();
                serving.join();
            }
            Qm_Close();
            return kExitFailure;
        }
    }
    // Started after the last failing exit, so none of those exits has readers to end.
    gw.Start();

    const std::string metrics_at = o.metrics.empty() ? "" : metrics_host + ":" + std::to_string(metrics_port);
    if (g_options.json) {
        nlohmann::json line = {{"ok", true}, {"lab", lab_name}, {"units", units.size()}};
        line["mqtt"] = o.mqtt.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.mqtt);
        line["metrics"] = metrics_at.empty() ? nlohmann::json(nullptr) : nlohmann::json("http://" + metrics_at + "/metrics");
        nlohmann::json topics = nlohmann::json::array();
        for (const auto &u : units) topics.push_back(u.topic);
        line["topics"] = topics;
        std::printf("%s\n", line.dump().c_str());
    } else {
        std::printf("qm5xxx gateway: lab %s, %zu unit%s, %d reader%s%s%s\n", lab_name.c_str(), units.size(),
                    units.size() == 1 ? "" : "s", o.threads, o.threads == 1 ? "" : "s",
                    o.mqtt.empty() ? "" : (", broker " + o.mqtt + " under qm5xxx/" + lab_name + "/").c_str(),
                    metrics_at.empty() ? "" : (", metrics at http://" + metrics_at + "/metrics").c_str());
        for (const auto &u : units)
            std::printf("  %-20s %-4s %s\n", u.topic.c_str(), UnitKindName(u.unit.kind), u.unit.host.c_str());
    }
    // Into a pipe or file stdout is buffered in blocks, and a program waiting for this line would
    // not see it while the gateway runs.
    std::fflush(stdout);

    g_stop = 0;
    auto previous_int = std::signal(SIGINT, OnStop);
    auto previous_term = std::signal(SIGTERM, OnStop);
#ifdef SIGPIPE
    // Writing to a connection that the other side has closed raises SIGPIPE, which would by
    // default end the process.
    auto previous_pipe = std::signal(SIGPIPE, SIG_IGN);
#endif
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.run_for);
    // A signal or the end of --run-for is noticed within about 50 ms.
    while (!g_stop && (o.run_for == 0 || std::chrono::steady_clock::now() < end))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // The order matters. The gateway stops first, while the client can still carry its "stopped"
    // answers and "offline" messages; the library closes last, when no reader can be in a call.
    // mqtt.Stop is also reached without --mqtt, so it has to accept a client that was never
    // started.
    gw.Stop();
    mqtt.Stop(3000);
    if (serving.joinable()) {
        metrics.stop();
        serving.join();
    }
    Qm_Close();
    std::signal(SIGINT, previous_int);
    std::signal(SIGTERM, previous_term);
#ifdef SIGPIPE
    std::signal(SIGPIPE, previous_pipe);
#endif
    if (!g_options.json) std::printf("qm5xxx gateway: stopped\n");
    return 0;
}

}  // namespace

void AddGatewayCommands(CLI::App &app) {
    // Static because the options are filled in and the callback runs during parsing, after this
    // function has returned.
    static GatewayOptions o;
    auto *sub = app.add_subcommand("gateway", "publish a lab's units to an MQTT broker and as Prometheus metrics");
    sub->add_option("--lab", o.lab, "a lab file (the simulator's format): its units, names, poll periods and scales")
        ->type_name("FILE")
        ->check(CLI::Validator(CLI::ExistingFile).description(""));
    sub->add_option("-u,--unit", o.units,
                    "a unit as KIND@HOST[,name=NAME][,poll_ms=MS] (kinds: " + UnitKindList() + ")")
        ->type_name("KIND@HOST");
    sub->add_option("--name", o.name, "the lab's name in the topics (default: the lab file's name, or lab)")
        ->type_name("NAME");
    sub->add_option("--mqtt", o.mqtt, "the broker: mqtt://HOST[:PORT] or, with TLS, mqtts://HOST[:PORT]")
        ->type_name("URL");
    sub->add_option("--mqtt-ca", o.mqtt_ca, "mqtts: the CA file that the broker's certificate is checked against")
        ->type_name("FILE")
        ->check(CLI::Validator(CLI::ExistingFile).description(""));
    sub->add_option("--mqtt-credentials", o.mqtt_credentials,
                    "a file with the broker's user on the first line and the password on the second")
        ->type_name("FILE")
        ->check(CLI::Validator(CLI::ExistingFile).description(""));
    sub->add_option("--metrics", o.metrics, "serve Prometheus metrics at http://ADDRESS:PORT/metrics (port 0: any free)")
        ->type_name("ADDRESS:PORT");
    AddInt(sub, "--threads", o.threads, 1, 256, "readers: units read side by side (a silent unit holds one for a wait)")
        ->type_name("N")
        ->default_val(32);
    AddInt(sub, "--run-for", o.run_for, 0, 31536000, "stop after SECONDS (0: run until Ctrl-C or SIGTERM)")
        ->type_name("SECONDS")
        ->default_val(0);
    sub->footer(
        "Reads every unit once per its poll period (poll_ms in the lab file, 500 ms by default) and publishes\n"
        "under qm5xxx/LAB/: status (online/offline, the will), and per unit UNIT/state (JSON of each read,\n"
        "retained), UNIT/availability (online/offline, retained); commands on UNIT/set (JSON: {\"output\": \"on\"},\n"
        "{\"channel\": 1, \"value\": 2047}, {\"values\": [...]}, {\"pattern\": 42}, each with an optional \"id\") are\n"
        "checked as the tool checks them, carried out once and answered on UNIT/result.  A unit that fails is\n"
        "tried again after 5 s, then up to every 60 s.  The password is read from --mqtt-credentials only.\n"
        "Example: qm5xxx gateway --lab lab.json --mqtt mqtt://127.0.0.1:1883 --metrics 127.0.0.1:9108\n"
        "Example: qm5xxx gateway --unit dio@192.168.0.20,name=door --mqtt mqtts://broker:8883 --mqtt-ca ca.pem \\\n"
        "         --mqtt-credentials broker.txt");
    sub->callback([] { SetExit(RunGateway(o)); });
}

}  // namespace cli
