// The read-only web console of quorvane-s3d: one page over the library's three reports,
// served by libmicrohttpd on a socket and threads of its own, so its connections never count
// against the S3 side's.
//
// REQUIRES: nothing else in the process calls the report functions while a console runs
// (they share one result buffer; the console serialises its own calls).
#pragma once
#include <memory>
#include <string>

#include "console_view.h"

class console_server {
public:
    struct options {
        console_address address;  // where to listen (port 0: any free one)
        bool auth = false;        // the S3 side has keys: every request needs the start's token
    };
    console_server();
    ~console_server();  // stops the console if it runs
    console_server(const console_server&) = delete;
    console_server& operator=(const console_server&) = delete;

    // Starts listening; 0, or -1 with the reason in err.
    int start(const options& opt, std::string* err);
    // The address to open in a browser, with the token when one is needed; "" before a start.
    std::string url() const;
    // Stops listening and waits for the request in progress; idempotent.
    void stop();

    struct state;

private:
    std::unique_ptr<state> s_;
};
