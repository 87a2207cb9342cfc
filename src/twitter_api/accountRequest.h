// The account check request: who the configured credentials belong to.
// Pure; safe from any thread.
#pragma once

#include "platform/httpClient.h"
#include "twitter_api/twitterClient.h"

// GET account/verify_credentials.json with e-mail and without the latest
// status, to be sent through sendSigned().
HttpRequest verifyCredentialsRequest(const TwitterClient& client);
