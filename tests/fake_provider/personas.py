"""The five preset providers as they answer, for fake_provider.py.

A rule with "persona": ID (one of "zhipu", "deepseek", "qwen", "doubao",
"kimi") answers a chat request as that provider does: it refuses the model
ids, members and values the provider refuses, with the provider's own status
and error body; a model that thinks returns its thinking as
"reasoning_content", and the thinking takes its share of "max_tokens" as it
does there; the reply carries the provider's finish_reason.

Members of such a rule, besides the matching ones of fake_provider.py:
  "answer"           the answer text (default "fake answer from <model>")
  "thinking_tokens"  how long a thinking model thinks, in tokens (one
                     character is one token here; default 120). When the
                     thinking and the answer do not fit into "max_tokens",
                     the reply is cut there with finish_reason "length",
                     and a thinking that alone fills the budget leaves
                     "content" empty.
  "fault"            how the provider refuses the account instead of
                     answering: "bad_key", "other_region_key" (a DashScope
                     key of another region; elsewhere as "bad_key"),
                     "no_balance" or "rate_limited".
"""

import json
import time
import uuid

JSON_UTF8 = "application/json; charset=utf-8"


def _cut(text, tokens):
    return text[:max(tokens, 0)]


def _thinking_text(tokens):
    step = "先读题，再看选项，逐一排除。"
    return (step * (tokens // len(step) + 1))[:tokens]


class Persona:
    """One provider: its models, its checks and its error bodies. A check
    returns None or a refusal (status, body); the subclasses give each
    refusal in their provider's own shape."""

    models = {}  # model id -> {"thinks": "always" | "unless_disabled"}

    def refusal(self, kind, request, detail=""):
        raise NotImplementedError

    def thinks(self, model, request):
        mode = self.models[model].get("thinks")
        return mode == "always" or (mode == "unless_disabled" and not self.thinking_disabled(request))

    def thinking_disabled(self, request):
        thinking = request.get("thinking")
        return isinstance(thinking, dict) and thinking.get("type") == "disabled"

    def check(self, model, request):
        """A refusal of the request's members, or None."""
        return None

    def answer(self, rule, request, key):
        if not isinstance(request, dict):
            return self.refusal("bad_request", request)
        fault = rule.get("fault")
        if fault:
            # A refused key is named by its end in some providers' texts.
            return self.refusal(fault, request, key)
        model = request.get("model")
        if model not in self.models:
            return self.refusal("unknown_model", request, str(model))
        refused = self.check(model, request)
        if refused:
            return refused
        return 200, self.completion(model, rule, request)

    def completion(self, model, rule, request):
        answer = rule.get("answer", "fake answer from %s" % model)
        budget = request.get("max_tokens")
        budget = budget if isinstance(budget, int) and budget > 0 else 1 << 30
        reasoning = None
        finish = "stop"
        if self.thinks(model, request):
            thinking = int(rule.get("thinking_tokens", 120))
            reasoning = _thinking_text(min(thinking, budget))
            if thinking >= budget:
                answer, finish = "", "length"
            elif thinking + len(answer) > budget:
                answer, finish = _cut(answer, budget - thinking), "length"
        elif len(answer) > budget:
            answer, finish = _cut(answer, budget), "length"
        message = {"role": "assistant", "content": answer}
        if reasoning is not None:
            message["reasoning_content"] = reasoning
        used = len(answer) + len(reasoning or "")
        return {
            "id": "chatcmpl-" + uuid.uuid4().hex[:24],
            "object": "chat.completion",
            "created": int(time.time()),
            "model": model,
            "choices": [{"index": 0, "message": message, "finish_reason": finish}],
            "usage": {"prompt_tokens": 1000, "completion_tokens": used, "total_tokens": 1000 + used},
        }

    @staticmethod
    def temperature_outside(request, low, high):
        value = request.get("temperature")
        return value is not None and not (isinstance(value, (int, float)) and low <= value <= high)


class Zhipu(Persona):
    # GLM-5.3-Flash thinks on every request and refuses to be told not to;
    # the other two think unless told not to.
    models = {"glm-5.3-flash": {"thinks": "always"},
              "glm-5.3-flashx": {"thinks": "unless_disabled"},
              "glm-4.6v-flash": {"thinks": "unless_disabled"}}

    ERRORS = {
        "bad_key": (401, "1002", "Authorization Token非法，请确认Authorization Token正确传递。"),
        "no_balance": (429, "1113", "您的账户已欠费，请充值后重试。"),
        "rate_limited": (429, "1302", "您当前使用该API的并发数过高，请降低并发，或联系客服增加限额。"),
        "unknown_model": (400, "1211", "模型不存在，请检查模型代码。"),
        "bad_parameter": (400, "1214", "{detail}参数非法。请检查文档。"),
        "bad_request": (400, "1210", "API 调用参数有误，请检查文档。"),
    }

    def refusal(self, kind, request, detail=""):
        status, code, message = self.ERRORS.get(kind, self.ERRORS["bad_key"])
        return status, {"error": {"code": code, "message": message.format(detail=detail)}}

    def check(self, model, request):
        if model == "glm-5.3-flash" and self.thinking_disabled(request):
            return self.refusal("bad_parameter", request, "thinking.type")
        if self.temperature_outside(request, 0, 1):
            return self.refusal("bad_parameter", request, "temperature")
        return None


class DeepSeek(Persona):
    models = {"deepseek-v4-flash-vision-exp": {"thinks": "unless_disabled"}}

    def refusal(self, kind, request, detail=""):
        status, message, kind_name = {
            "bad_key": (401, "Authentication Fails, Your api key: ****%s is invalid" % detail[-4:],
                        "authentication_error"),
            "no_balance": (402, "Insufficient Balance", "unknown_error"),
            "rate_limited": (429, "Rate Limit Reached", "rate_limit_error"),
            "unknown_model": (400, "Model Not Exist", "invalid_request_error"),
            "bad_parameter": (422, "Invalid %s value" % detail, "invalid_request_error"),
            "bad_request": (400, "Failed to deserialize the JSON body into the target type",
                            "invalid_request_error"),
        }.get(kind, (401, "Authentication Fails", "authentication_error"))
        return status, {"error": {"message": message, "type": kind_name, "param": None,
                                  "code": "invalid_request_error"}}

    def check(self, model, request):
        if self.temperature_outside(request, 0, 2):
            return self.refusal("bad_parameter", request, "temperature")
        return None


class Qwen(Persona):
    # The Omni models answer streamed calls only.
    models = {"qwen3.8-max": {"thinks": "unless_disabled"},
              "qwen3.7-plus": {"thinks": "unless_disabled"},
              "qwen3.8-omni-flash": {"thinks": None, "stream_only": True}}

    def thinking_disabled(self, request):
        return request.get("enable_thinking") is False

    def refusal(self, kind, request, detail=""):
        status, code, message, kind_name = {
            "bad_key": (401, "invalid_api_key", "Incorrect API key provided. ", "invalid_request_error"),
            "other_region_key": (401, "invalid_api_key", "Incorrect API key provided. ",
                                 "invalid_request_error"),
            "no_balance": (400, "Arrearage",
                           "Access denied, please make sure your account is in good standing.", "Arrearage"),
            "rate_limited": (429, "limit_requests", "Requests rate limit exceeded, please try again later.",
                             "limit_requests"),
            "unknown_model": (404, "model_not_found",
                              "The model `%s` does not exist or you do not have access to it." % detail,
                              "invalid_request_error"),
            "stream_only": (400, "invalid_parameter_error",
                            "This model only support stream mode, please enable the stream parameter to "
                            "access the model. ", "invalid_request_error"),
            "bad_parameter": (400, "invalid_parameter_error", "<400> InternalError.Algo.InvalidParameter: "
                              "Range of %s should be [0.0, 2.0)" % detail, "invalid_request_error"),
        }.get(kind, (400, "invalid_parameter_error", "Invalid request.", "invalid_request_error"))
        request_id = str(uuid.uuid4())
        return status, {"error": {"code": code, "param": None, "message": message, "type": kind_name},
                        "id": "chatcmpl-" + request_id, "request_id": request_id}

    def check(self, model, request):
        if self.models[model].get("stream_only") and request.get("stream") is not True:
            return self.refusal("stream_only", request)
        value = request.get("temperature")
        if value is not None and not (isinstance(value, (int, float)) and 0 <= value < 2):
            return self.refusal("bad_parameter", request, "temperature")
        return None


class Doubao(Persona):
    # Ark knows a model by its dashed id with a version, or by an endpoint.
    models = {"doubao-seed-1-6-vision-250815": {"thinks": "unless_disabled"}}

    def refusal(self, kind, request, detail=""):
        request_id = uuid.uuid4().hex
        status, code, kind_name, message = {
            "bad_key": (401, "AuthenticationError", "Unauthorized",
                        "The API key or AK/SK in the request is missing or invalid."),
            "no_balance": (403, "AccountOverdueError", "Forbidden",
                           "The request failed because your account has an overdue balance."),
            "rate_limited": (429, "RateLimitExceeded.EndpointRPMExceeded", "TooManyRequests",
                             "The request failed because you have exceeded the RPM limit of the endpoint."),
            "unknown_model": (404, "InvalidEndpointOrModel.NotFound", "NotFound",
                              "The model or endpoint %s does not exist or you do not have access to it." % detail),
            "bad_parameter": (400, "InvalidParameter", "BadRequest",
                              "One or more parameters specified in the request are not valid: %s." % detail),
        }.get(kind, (400, "InvalidParameter", "BadRequest",
                     "One or more parameters specified in the request are not valid."))
        return status, {"error": {"code": code, "message": "%s Request id: %s" % (message, request_id),
                                  "param": "", "type": kind_name}}

    def check(self, model, request):
        if self.temperature_outside(request, 0, 2):
            return self.refusal("bad_parameter", request, "temperature")
        return None


class Kimi(Persona):
    # K3 always thinks, and its temperature is fixed at 1.
    models = {"kimi-k3": {"thinks": "always"}}

    def refusal(self, kind, request, detail=""):
        status, kind_name, message = {
            "bad_key": (401, "invalid_authentication_error", "Invalid Authentication"),
            "no_balance": (403, "exceeded_current_quota_error",
                           "Your account is suspended, please check your plan and billing details"),
            "rate_limited": (429, "rate_limit_reached_error",
                             "Your account request reached max request: 3, please try again after 1 seconds"),
            "unknown_model": (404, "resource_not_found_error",
                              "Not found the model %s or Permission denied" % detail),
            "bad_parameter": (400, "invalid_request_error", detail),
        }.get(kind, (400, "invalid_request_error", "Invalid request: malformed body"))
        return status, {"error": {"message": message, "type": kind_name}}

    def check(self, model, request):
        value = request.get("temperature")
        if value is not None and value != 1:
            return self.refusal("bad_parameter", request, "invalid temperature: only 1 is allowed for this model")
        return None


PERSONAS = {"zhipu": Zhipu(), "deepseek": DeepSeek(), "qwen": Qwen(), "doubao": Doubao(), "kimi": Kimi()}


def bearer_key(headers):
    value = headers.get("Authorization", "") or ""
    return value[len("Bearer "):] if value.startswith("Bearer ") else value


def respond(rule, request, headers):
    """(status, body bytes, content type) of the persona the rule names."""
    status, value = PERSONAS[rule["persona"]].answer(rule, request, bearer_key(headers))
    return status, json.dumps(value, ensure_ascii=False).encode("utf-8"), JSON_UTF8
