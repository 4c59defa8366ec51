// The panel's HTTP side: the page, its assets, the JSON API and the event
// stream.  Its threads never call the library: they check each request,
// then queue work for the worker (Driver) or read what it has kept.
//
// Every request must carry the panel's token (the URL's ?token=, then the
// cookie set from it, or an "Authorization: Bearer" header) and a Host
// header naming the address the panel listens on (a page from a name that
// was made to point here, DNS rebinding, is refused).  A request that
// changes something (POST, DELETE) must also come from the page's own
// origin: its Origin header must be this panel's, and Sec-Fetch-Site, when
// the browser sends it, "same-origin".  A refused or bad request gets a 4xx
// status and a JSON error.
#ifndef QM_CLI_PANEL_SERVER_H
#define QM_CLI_PANEL_SERVER_H

#include <atomic>
#include <memory>
#include <string>

#include "driver.h"
#include "events.h"

namespace panel {

class GatedServer;
struct RequestHead;

// A page or script built into the tool (see web/ and embed_assets.cmake).
struct Asset {
    const char *path;  // "/assets/panel.js"
    const char *type;  // "text/javascript; charset=utf-8"
    const unsigned char *data;
    unsigned long size;
};
const Asset *FindAsset(const std::string &path);

// ADDRESS:PORT as dotted quad and 0..65535; false with a message.
bool ParseListen(const std::string &text, std::string *host, int *port, std::string *error);
bool IsLoopback(const std::string &dotted_quad);

class PanelServer {
public:
    PanelServer(Driver &driver, Hub &hub, std::string token);
    ~PanelServer();

    // Binds the listening socket (port 0: a free one); false with a message.
    bool Bind(const std::string &host, int port, std::string *error);
    int port() const { return port_; }
    // The address to open: http://HOST:PORT/?token=TOKEN.
    std::string Url() const;
    // Serves until Stop (from another thread), which must come after
    // Running() has turned true.
    void Serve();
    bool Running() const;
    void Stop();

private:
    void Routes();     // the guards and the page
    void ApiRoutes();  // the JSON API and the event stream
    bool HostAllowed(const std::string &host_header) const;
    bool IsStream(const RequestHead &head) const;
    std::string CookieName() const;

    Driver &driver_;
    Hub &hub_;
    std::string token_;
    std::string host_;
    int port_ = 0;
    std::unique_ptr<GatedServer> server_;
};

}  // namespace panel

#endif
