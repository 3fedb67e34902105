// The container probe: does anything answer at a URL with a success or redirect status?
#pragma once

#include "core/errors.hpp"
#include "core/base/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace orvex::container::health {

// HEAD `url` (exactly that URL, no path added), then GET when HEAD gives no status
// from 200 to 399, each over a client of the probe's own (no credentials, no shared
// connections, no payment step; 30 s per request). {"ok": true, "status": S} for the
// first such status, else {"ok": false, "status": null}: an endpoint that is down,
// refuses, times out, answers otherwise or a text that is no http(s) URL is no error.
// Only the status and headers of an answer are waited for: its body is never read (a
// body that stalls or never ends changes nothing), and the transfer ends with them.
boost::asio::awaitable<Result<json::Value>> container_health(std::string url);

}  // namespace orvex::container::health
