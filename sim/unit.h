// A simulated unit: the model of what it answers, the address and MAC
// address it has, and the sockets it listens on.
#ifndef QM_SIM_UNIT_H
#define QM_SIM_UNIT_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qmsim {

// The network module's ports.
constexpr int kControllerPort = 14001;
constexpr int kPinPort = 30704;
constexpr int kConfigPort = 9999;
constexpr int kDiscoveryPort = 30718;

// The model of a unit: what its controller answers, what its pins do.
class UnitModel {
public:
    virtual ~UnitModel() = default;
    virtual std::string Kind() const = 0;

    // The controller service: one command line without its carriage return;
    // returns the reply line with its carriage return.  The base answers the
    // firmware version command and refuses everything else.
    virtual std::string Command(const std::string &line);

    // The pin-control service: one 9-byte record, the 5-byte reply.  The
    // base keeps the module's pin states.
    virtual std::string PinRecord(const std::string &record);

    // Options from the command line or `set`; false with a message for an
    // unknown key or a bad value.  The base knows firmware=TEXT and
    // greeting-delay=MS (0 to 60000).
    virtual bool SetOption(const std::string &key, const std::string &value, std::string *error);
    // Values for `get`; false for an unknown key.  The base knows firmware,
    // greeting-delay and pins.
    virtual bool GetOption(const std::string &key, std::string *value) const;

    // Called at each connection the unit accepts on the controller port, and
    // by the loop for time-dependent models; now_ms is monotonic.
    virtual void Tick(int64_t now_ms) { (void)now_ms; }

    // How long the controller takes before it answers a command (a long
    // conversion, for instance); 0 by default.
    virtual int ReplyDelayMs(const std::string &line) const {
        (void)line;
        return 0;
    }

    std::string firmware = "QMSIM 5xxx unit  1.0";  // 20 characters
    uint32_t pins = 0;                              // module pin states
    // How long the configuration port waits after it has accepted a
    // connection before it greets (option greeting-delay=MS); 0: at once, as
    // a module may, so that the greeting can come with the connect.
    int greeting_delay_ms = 0;

protected:
    // A reply frame: four leading bytes, the data characters, a carriage return.
    static std::string Frame(char letter, const std::string &data);
};

// Makes a model of the named kind; null with a message for an unknown kind.
std::unique_ptr<UnitModel> MakeUnitModel(const std::string &kind, std::string *error);
// The kinds MakeUnitModel knows, with a line of description each.
std::vector<std::pair<std::string, std::string>> UnitKinds();

// A socket a unit listens on.
struct Listener {
    int fd;
    int port;
    std::string address;
};

struct Unit {
    std::string address;
    std::string mac;  // "00-11-22-33-44-55"
    std::unique_ptr<UnitModel> model;
    // The sockets it listens on: the TCP services and the UDP discovery
    // socket, on its own address and on each address it claimed.
    std::vector<Listener> listeners;
    // Whether one of the listeners is on address.
    bool Holds(const std::string &address) const;
    std::string move_to;  // set by a service: the address the unit takes once the service returns
    std::string setup;    // the last setup the configuration port accepted, "ADDRESS/BITS"
};

}  // namespace qmsim

#endif
