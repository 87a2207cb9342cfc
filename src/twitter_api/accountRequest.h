// The account check request: who the configured credentials belong to.
// Pure; safe from any thread.
#pragma once

#include "platform/httpClient.h"
#include "twitter_api/twitterClient.h"

// GET account/verify_credentials.json with e-mail and without the latest
// status, to be sent through sendSigned().
HttpRequest verifyCredentialsRequest(const TwitterClient& client);

// GET 2/users/me with the fields the summary shows, to be sent through
// sendSigned(): the account check of the API v2 intake.
HttpRequest usersMeRequest(const TwitterClient& client);
