// What Twitter says when it refuses a request, for log lines: the error
// bodies of API v1.1 and v2 alike. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/httpClient.h"

// Twitter's own words in an error answer's body, fit for one log line: the
// "message" of each entry of "errors" (v1.1, and v2 request errors) joined
// by "; ", else a v2 problem's "detail", else its "title", else an older
// answer's "error". Empty when the body holds none of them. Control
// characters show as U+FFFD and a very long text is cut short.
std::string twitterErrorMessage(std::string_view body);

// Why a request gave no usable answer, for a log line: the transport
// failure's description (its address already masked), or "status N", then
// ", " and why a redirect was not followed when it was one, then ": " and
// Twitter's error message when the body holds one.
std::string failureReason(const HttpResult& result);
