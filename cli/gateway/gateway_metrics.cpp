// The gateway's Prometheus text: every unit's state and counters, the
// library calls' timings and the MQTT client's counters.
#include "common.h"
#include "gateway_unit.h"
#include "metrics.h"

namespace gateway {

// Holds mutex_ from start to end, so one scrape shows all units at the same moment; whoever needs
// the lock, such as Carry recording a result, waits meanwhile. The Prometheus text format wants a
// family's samples together under its header, which is why the units are walked again for each
// family.
std::string Gateway::Metrics(const MqttCounters *mqtt) const {
    Exposition e;
    std::lock_guard<std::mutex> lock(mutex_);
    auto base = [&](const Unit &u) {
        return Labels{{"lab", lab_}, {"unit", u.info.topic}, {"kind", cli::UnitKindName(u.info.unit.kind)}};
    };
    e.Family("qm5xxx_up", "gauge", "1 when the unit answered its last read, 0 when it failed or was not read yet");
    for (const auto &u : units_) e.Sample("qm5xxx_up", base(*u), u->online ? 1 : 0);

    // Readings only of units that answered: a failed unit's last values
    // would be drawn as if they were current.
    e.Family("qm5xxx_reading", "gauge",
             "the unit's readings: inputs, outputs, the link unit's type code; the analog input's signed reading in "
             "its coding, the analog output's code read back");
    for (const auto &u : units_) {
        if (!u->online) continue;
        for (const Value &v : Values(u->info, u->last)) {
            Labels l = base(*u);
            l.emplace_back("signal", v.signal);
            // Channel 0 stands for a signal without channels and gets no label. A 5x60 unit with
            // r.a = 2 gives input channel 1 as 0, input channel 2 as 1, and an output without a
            // channel.
            if (v.channel) l.emplace_back("channel", std::to_string(v.channel));
            e.Sample("qm5xxx_reading", l, v.value);
        }
    }
    e.Family("qm5xxx_word", "gauge", "the analog channels' raw 16-bit words as the unit sent them");
    for (const auto &u : units_) {
        if (!u->online) continue;
        for (const Value &v : Values(u->info, u->last)) {
            // A negative word marks a value that has no raw word behind it, as with the digital
            // kinds.
            if (v.word < 0) continue;
            Labels l = base(*u);
            l.emplace_back("signal", v.signal);
            l.emplace_back("channel", std::to_string(v.channel));
            e.Sample("qm5xxx_word", l, v.word);
        }
    }
    e.Family("qm5xxx_scaled", "gauge", "the analog channels' engineering values, from the lab file's scale");
    for (const auto &u : units_) {
        if (!u->online) continue;
        for (const Value &v : Values(u->info, u->last)) {
            // The pointer is null for digital signals, and an analog channel's scale may be unset;
            // neither gets a sample. It points into u->info, so it is good for as long as the unit
            // is.
            if (!v.scale || !v.scale->set) continue;
            Labels l = base(*u);
            l.emplace_back("signal", v.signal);
            l.emplace_back("channel", std::to_string(v.channel));
            l.emplace_back("eng_unit", v.scale->unit);
            e.Sample("qm5xxx_scaled", l, v.scale->Apply(v.value));
        }
    }
    e.Family("qm5xxx_reads_total", "counter", "reads of the unit, failed ones included");
    for (const auto &u : units_) e.Sample("qm5xxx_reads_total", base(*u), double(u->reads));
    e.Family("qm5xxx_failures_total", "counter", "failed reads of the unit, by the status word of the failing call");
    for (const auto &u : units_)
        for (const auto &[status, n] : u->failures) {
            Labels l = base(*u);
            l.emplace_back("status", status);
            e.Sample("qm5xxx_failures_total", l, double(n));
        }
    e.Family("qm5xxx_commands_total", "counter",
             "commands for the unit by outcome: ok, failed (the unit or the library), refused (not carried out)");
    for (const auto &u : units_)
        for (const auto &[outcome, n] : u->commands_by_outcome) {
            Labels l = base(*u);
            l.emplace_back("outcome", outcome);
            e.Sample("qm5xxx_commands_total", l, double(n));
        }
    e.Family("qm5xxx_call_seconds", "histogram", "how long each library call took, by the call's name");
    // The callback runs under the gate's timings lock, taken here inside mutex_. It must not make
    // a gate call, which would wait for that same lock for ever. The gate keeps its timings by
    // call name over all units, hence no unit label.
    gate_.Timings([&](const std::string &name, const Histogram &h) {
        e.Histogram("qm5xxx_call_seconds", {{"lab", lab_}, {"call", name}}, h);
    });
    // A null pointer leaves these families out, so a gateway without MQTT does not look like one
    // that lost its broker.
    if (mqtt) {
        const Labels l = {{"lab", lab_}};
        e.Family("qm5xxx_mqtt_connected", "gauge", "1 while the gateway is connected to the MQTT broker");
        e.Sample("qm5xxx_mqtt_connected", l, mqtt->connected ? 1 : 0);
        e.Family("qm5xxx_mqtt_published_total", "counter", "messages handed to the MQTT client");
        e.Sample("qm5xxx_mqtt_published_total", l, double(mqtt->published));
        e.Family("qm5xxx_mqtt_dropped_total", "counter",
                 "states (QoS 0) not published because no broker was connected");
        e.Sample("qm5xxx_mqtt_dropped_total", l, double(mqtt->dropped));
        e.Family("qm5xxx_mqtt_connects_total", "counter", "connections made to the broker");
        e.Sample("qm5xxx_mqtt_connects_total", l, double(mqtt->connects));
    }
    return e.Text();
}

}  // namespace gateway
