// What the gateway says and hears, as pure functions: the topic names, a
// unit's state and a command's result as JSON, and the commands that come
// in on a unit's .../set topic, checked as the tool checks its arguments.
//
//   qm5xxx/LAB/status              "online" / "offline"   retained, QoS 1, the will
//   qm5xxx/LAB/UNIT/availability   "online" / "offline"   retained, QoS 1
//   qm5xxx/LAB/UNIT/state          JSON of the last read  retained, QoS 0
//   qm5xxx/LAB/UNIT/set            JSON command           subscribed with QoS 2
//   qm5xxx/LAB/UNIT/result         JSON outcome           QoS 1
#ifndef QM_CLI_GATEWAY_MESSAGES_H
#define QM_CLI_GATEWAY_MESSAGES_H

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json_text.h"
#include "lab.h"

namespace gateway {

using json = nlohmann::json;
using cli::UnitKind;

constexpr const char *kTopicRoot = "qm5xxx";

// A name made fit for one level of a topic and for a label: letters and
// digits in lower case, '-' and '_' kept, every other run of characters one
// '-', none at either end ("Door Contact #2" -> "door-contact-2"); empty
// when nothing is left.
std::string TopicName(const std::string &text);

// "qm5xxx/LAB" and "qm5xxx/LAB/UNIT/LEAF".
std::string LabTopic(const std::string &lab, const std::string &leaf);
std::string UnitTopic(const std::string &lab, const std::string &unit, const std::string &leaf);
// The unit's name and the leaf of a topic under qm5xxx/LAB/ ("door/set" ->
// "door", "set"); false for any other topic.
bool SplitUnitTopic(const std::string &lab, const std::string &topic, std::string *unit, std::string *leaf);

// A UTC time with microseconds: "2026-01-05T10:11:12.345678Z".
std::string UtcMicros(int64_t unix_us);

// JSON that never throws: a byte that is not UTF-8 becomes U+FFFD.
using cli::Dump;

// What one read of a unit gave.
struct Reading {
    int32_t code = 0;  // 0, or the failing call's status
    std::string call;  // the failing call
    int64_t end_us = 0;  // UTC, microseconds since 1970
    double ms = 0;       // how long the read took
    // dio: input byte, output; 5x60: input bits, output; link: input
    // pattern, type code.
    int a = 0, b = 0;
    uint16_t words[8] = {};  // ai: the eight words; ao: the four read back
    bool offset_binary = false;  // ai: the coding the words are in
};

struct UnitInfo {
    std::string topic;  // its level in the topics
    cli::LabUnit unit;
};

// The state payload: the unit, "ok" and "code", the UTC time of the read's
// end and its milliseconds; the values on success, the status word, meaning
// and call on failure (and no values).
json StateJson(const UnitInfo &u, const Reading &r);
// A status as the tool's JSON gives it: {"code", "status", "meaning"}.
json StatusFields(int32_t code);

// The values of a read as the state and the metrics name them: one entry
// per reading, with the signal ("input", "output", "type_code"), the
// channel (0 where a unit has one) and the value, for the analog units also
// the word and the scale.
struct Value {
    const char *signal;
    int channel;
    int value;
    int word = -1;  // the raw word, where there is one
    const cli::ChannelScale *scale = nullptr;
};
std::vector<Value> Values(const UnitInfo &u, const Reading &r);

// A command for a unit, as checked.
struct Command {
    enum class Op { Output, AnalogOne, AnalogAll, Pattern };
    Op op = Op::Output;
    json id;            // the sender's "id", echoed in the result (null if none)
    int channel = 0;    // AnalogOne: 1 to 4
    int value = 0;      // Output: 0/1; AnalogOne: -2048 to 4095; Pattern: 0 to 127
    std::vector<int> values;  // AnalogAll: 1 to 4 values for channels 1, 2, ...
    json text;          // the command as understood, for the result
};

// The command in a payload for a unit of `kind`:
//   dio, 5x60  {"output": 1}       (0, 1, "on", "off", true, false)
//   ao         {"channel": 2, "value": -100}  or  {"values": [100, 200]}
//   link       {"pattern": 42}     (0 to 127)
// each with an optional "id" (a text of at most 64 characters, or a whole
// number).  False with the message a wrong command line would get; `id` is
// set whenever the payload had a usable one, so the refusal can carry it.
bool ParseCommand(const std::string &payload, UnitKind kind, Command *command, std::string *error);

// The result payload of a command that was carried out (code 0) or failed
// (the failing call's code), with what the unit read back on success.
json ResultJson(const Command &c, int32_t code, const std::string &call, int64_t end_us, double ms,
                const json &readback);
// The result of a command that was not carried out: a wrong command
// ("usage", -1005, with the message), or one the gateway could not take
// ("busy", "stopped", "no-unit", with the message).
json RefusalJson(const json &id, const std::string &status, const std::string &message, int64_t unix_us);

}  // namespace gateway

#endif
