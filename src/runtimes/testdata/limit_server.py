#!/usr/bin/env python3
"""A loopback stand-in for the model APIs of the coding-agent programs that
refuses every model request the way a provider refuses a client that is
rate limited or has used up its quota, so that the programs' own failure
output can be read by the agent's failure signals.

    limit_server.py PORTFILE [WORKDIR]

VT_LIMIT_MODE picks the refusal: "rate" (the default) or "quota";
VT_LIMIT_RETRY the seconds the refusal asks the client to wait (42). The
request shape picks the API: /v1/messages (Anthropic), /responses and
/chat/completions (OpenAI), :generateContent and :streamGenerateContent
(Gemini). Other requests get an empty success.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin  # noqa: E402

RETRY_SECONDS = os.environ.get("VT_LIMIT_RETRY", "42")


def mode():
    return os.environ.get("VT_LIMIT_MODE", "rate")


def anthropic():
    if mode() == "quota":
        return 400, {"type": "error", "error": {
            "type": "invalid_request_error",
            "message": "Your credit balance is too low to access the Anthropic API. "
                       "Please go to Plans & Billing to upgrade or purchase credits."}}
    return 429, {"type": "error", "error": {
        "type": "rate_limit_error",
        "message": "This request would exceed the rate limit for your organization of 50 requests per minute. "
                   "Please try again in 42 seconds."}}


def openai():
    if mode() == "quota":
        return 429, {"error": {
            "message": "You exceeded your current quota, please check your plan and billing details.",
            "type": "insufficient_quota", "param": None, "code": "insufficient_quota"}}
    return 429, {"error": {
        "message": "Rate limit reached for fake-model in organization org-peer on requests per min (RPM): "
                   "Limit 3, Used 3, Requested 1. Please try again in 42s.",
        "type": "requests", "param": None, "code": "rate_limit_exceeded"}}


def gemini():
    message = ("You exceeded your current quota, please check your plan and billing details."
               if mode() == "quota" else "Resource has been exhausted (e.g. check quota).")
    return 429, {"error": {"code": 429, "message": message, "status": "RESOURCE_EXHAUSTED", "details": [
        {"@type": "type.googleapis.com/google.rpc.RetryInfo", "retryDelay": RETRY_SECONDS + "s"}]}}


class Handler(standin.Handler):
    def do_GET(self):
        self.reply_json(200, {})

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def refuse(self, code, body):
        data = standin.json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Retry-After", RETRY_SECONDS)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        self.read_body()
        path = self.path
        if "count_tokens" in path or "countTokens" in path:
            return self.reply_json(200, {"input_tokens": 10, "totalTokens": 10})
        if path.startswith("/v1/messages"):
            return self.refuse(*anthropic())
        if path.endswith("/responses") or path.endswith("/chat/completions"):
            return self.refuse(*openai())
        if "generateContent" in path or "streamGenerateContent" in path:
            return self.refuse(*gemini())
        return self.reply_json(200, {})


if __name__ == "__main__":
    standin.serve(Handler)
