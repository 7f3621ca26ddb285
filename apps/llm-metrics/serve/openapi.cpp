// The OpenAPI 3.0 description that GET /openapi.json serves: every endpoint, its body, its
// answers and the limits this server was started with.
#include <string>

#include "host/value.hpp"
#include "serve/server.hpp"

namespace app::serve {

namespace {

// The template; the server's limits are filled in below.
constexpr const char* kTemplate = R"json({
  "openapi": "3.0.3",
  "info": {
    "title": "llm-metrics serve",
    "version": "1",
    "description": "Faithfulness (Veltrane) and BLANC scores over HTTP. A record's result is the command line's per-record result for the same record (llm-metrics faithfulness --format jsonl), with \"scorer\" after the metric's own keys. Errors are {\"error\": message}."
  },
  "paths": {
    "/v1/faithfulness": {
      "post": {
        "summary": "Faithfulness of one response to its contexts",
        "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/FaithfulnessRequest"}}}},
        "responses": {
          "200": {"description": "The record's result", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/FaithfulnessResult"}}}},
          "400": {"$ref": "#/components/responses/BadRequest"},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "413": {"$ref": "#/components/responses/TooLarge"},
          "500": {"$ref": "#/components/responses/Failed"},
          "503": {"$ref": "#/components/responses/Busy"},
          "504": {"$ref": "#/components/responses/Deadline"}
        }
      }
    },
    "/v1/faithfulness/batch": {
      "post": {
        "summary": "Faithfulness of many records, results in order",
        "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/FaithfulnessBatchRequest"}}}},
        "responses": {
          "200": {"description": "One result per record, in order", "content": {"application/json": {"schema": {
            "type": "object", "required": ["results", "scorer"],
            "properties": {"results": {"type": "array", "items": {"$ref": "#/components/schemas/FaithfulnessRecord"}}, "scorer": {"$ref": "#/components/schemas/Scorer"}}}}}},
          "400": {"$ref": "#/components/responses/BadRequest"},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "413": {"$ref": "#/components/responses/TooLarge"},
          "500": {"$ref": "#/components/responses/Failed"},
          "503": {"$ref": "#/components/responses/Busy"},
          "504": {"$ref": "#/components/responses/Deadline"}
        }
      }
    },
    "/v1/blanc": {
      "post": {
        "summary": "BLANC-help of one summary of its document",
        "requestBody": {"required": true, "content": {"application/json": {"schema": {
          "type": "object", "required": ["document", "summary"], "additionalProperties": false,
          "properties": {"id": {"$ref": "#/components/schemas/Id"}, "document": {"type": "string"}, "summary": {"type": "string"}}}}}},
        "responses": {
          "200": {"description": "The record's result", "content": {"application/json": {"schema": {
            "type": "object", "required": ["record_id", "blanc", "scorer"],
            "properties": {"record_id": {"$ref": "#/components/schemas/Id"}, "blanc": {"type": "number", "nullable": true}, "scorer": {"$ref": "#/components/schemas/Scorer"}}}}}},
          "400": {"$ref": "#/components/responses/BadRequest"},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "413": {"$ref": "#/components/responses/TooLarge"},
          "500": {"$ref": "#/components/responses/Failed"},
          "503": {"$ref": "#/components/responses/Busy"},
          "504": {"$ref": "#/components/responses/Deadline"}
        }
      }
    },
    "/v1/models": {
      "get": {
        "summary": "What scores each metric",
        "responses": {
          "200": {"description": "The models, as results name them", "content": {"application/json": {"schema": {"type": "object"}}}},
          "400": {"$ref": "#/components/responses/Malformed"},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "503": {"$ref": "#/components/responses/Busy"}
        }
      }
    },
    "/health": {
      "get": {
        "summary": "200 once the models are loaded; 503 while loading or draining",
        "security": [],
        "responses": {
          "200": {"description": "Ready", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Health"}}}},
          "400": {"$ref": "#/components/responses/Malformed"},
          "503": {"description": "Loading or draining", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Health"}}}}
        }
      }
    },
    "/metrics": {
      "get": {
        "summary": "Prometheus text: requests by endpoint and status, latency histograms, queue depth, records and pairs scored",
        "responses": {
          "200": {"description": "Exposition format 0.0.4", "content": {"text/plain": {"schema": {"type": "string"}}}},
          "400": {"$ref": "#/components/responses/Malformed"},
          "401": {"$ref": "#/components/responses/Unauthorized"}
        }
      }
    },
    "/openapi.json": {
      "get": {
        "summary": "This description",
        "responses": {
          "200": {"description": "OpenAPI 3.0", "content": {"application/json": {"schema": {"type": "object"}}}},
          "400": {"$ref": "#/components/responses/Malformed"},
          "401": {"$ref": "#/components/responses/Unauthorized"}
        }
      }
    }
  },
  "components": {
    "securitySchemes": {"bearer": {"type": "http", "scheme": "bearer", "description": "Only when the server was started with --api-key-file"}},
    "schemas": {
      "Id": {"oneOf": [{"type": "string"}, {"type": "integer"}], "description": "The record's id; without one, records are numbered \"1\", \"2\", ..."},
      "Contexts": {
        "description": "The context passages: a list (their columns are named contexts[0], contexts[1], ...) or an object of column name to text, in order. null is a missing passage.",
        "oneOf": [
          {"type": "array", "minItems": 1, "maxItems": MAX_CONTEXTS, "items": {"type": "string", "nullable": true}},
          {"type": "object", "minProperties": 1, "maxProperties": MAX_CONTEXTS, "additionalProperties": {"type": "string", "nullable": true}}
        ]
      },
      "FaithfulnessRecordInput": {
        "type": "object", "required": ["response", "contexts"],
        "properties": {
          "id": {"$ref": "#/components/schemas/Id"},
          "response": {"type": "string", "description": "At most MAX_SENTENCES sentences (--max-sentences), as is each record's context"},
          "contexts": {"$ref": "#/components/schemas/Contexts"},
          "question": {"type": "string", "nullable": true}
        }
      },
      "Settings": {
        "type": "object",
        "properties": {
          "mode": {"type": "string", "enum": ["record", "row"], "description": "record (default): one detector call over the joined contexts, scores rounded to 4 places; row: every sentence against every context"},
          "ngrams": {"type": "integer"},
          "nskip": {"type": "integer"},
          "attributions_count": {"type": "integer", "minimum": 0}
        }
      },
      "FaithfulnessRequest": {
        "allOf": [{"$ref": "#/components/schemas/FaithfulnessRecordInput"}, {"$ref": "#/components/schemas/Settings"}]
      },
      "FaithfulnessBatchRequest": {
        "allOf": [
          {"type": "object", "required": ["records"], "properties": {"records": {"type": "array", "minItems": 1, "maxItems": MAX_BATCH_RECORDS, "items": {"$ref": "#/components/schemas/FaithfulnessRecordInput"}}}},
          {"$ref": "#/components/schemas/Settings"}
        ]
      },
      "FaithfulnessRecord": {
        "type": "object", "required": ["record_id", "faithfulness", "faithfulness_attributions"],
        "properties": {
          "record_id": {"$ref": "#/components/schemas/Id"},
          "faithfulness": {"type": "number", "nullable": true},
          "faithfulness_attributions": {"type": "array", "items": {"type": "object"}}
        }
      },
      "FaithfulnessResult": {
        "allOf": [{"$ref": "#/components/schemas/FaithfulnessRecord"}, {"type": "object", "required": ["scorer"], "properties": {"scorer": {"$ref": "#/components/schemas/Scorer"}}}]
      },
      "Scorer": {
        "type": "object", "required": ["name"],
        "properties": {"name": {"type": "string"}, "path": {"type": "string"}, "weights_header_sha256": {"type": "string"}}
      },
      "Health": {"type": "object", "required": ["status"], "properties": {"status": {"type": "string", "enum": ["ok", "loading", "draining"]}}},
      "Error": {"type": "object", "required": ["error"], "properties": {"error": {"type": "string"}}}
    },
    "responses": {
      "BadRequest": {"description": "Malformed JSON, an unknown field, a wrong type, or a limit (--max-contexts, --max-sentences, --max-json-depth) named in the message", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "Malformed": {"description": "A request that is not well-formed HTTP (a header it cannot parse, say)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "Unauthorized": {"description": "Missing or wrong API key", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "TooLarge": {"description": "Body larger than MAX_BODY_BYTES bytes (--max-body-bytes), or more than MAX_BATCH_RECORDS records (--max-batch-records)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "Failed": {"description": "Scoring failed", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "Busy": {"description": "The queue is full (--max-queue), or the server is loading or shutting down; Retry-After says when to retry", "headers": {"Retry-After": {"schema": {"type": "integer"}}}, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "Deadline": {"description": "The request was not answered within --request-timeout: no job was free, or its scoring did not finish", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}}
    }
  },
  "security": [{"bearer": []}]
})json";

// Replaces every occurrence of `what` in place. `what` must not be empty, since an empty string is
// found at every position; the callers below pass fixed placeholder names.
void replace_all(std::string& text, const std::string& what, const std::string& with) {
  // The search resumes after the inserted text, so a replacement is never scanned again and the
  // loop ends even if `with` contains `what`. For "a MAX_SENTENCES b" and "200", the match is at
  // 2, 13 characters give way to 3, and the next search starts at 5.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

// Builds the description in two stages: the limits are filled in as text, then the parsed document
// is pruned when no API key is configured. The text stage has to come first, because some
// placeholders stand where JSON expects a number. Only the name of the key file is looked at, to
// see whether one was given; the file is not opened. The template itself is not changed, so each
// call starts afresh and the answer follows from `options` alone.
std::string openapi_json(const Options& options) {
  // A copy to edit, as the template is constant. The placeholders are plain upper-case words, so
  // any other use of the same word in the template, even in a description, would be replaced too.
  // Option names such as --max-contexts are lower case and stay as they are.
  std::string text = kTemplate;
  // Fills both forms of the contexts, maxItems for a list and maxProperties for an object, so the
  // two accept the same number of passages. The placeholders have no quotes around them: with a
  // limit of 32 the schema reads "maxItems": 32, a number and not a string.
  replace_all(text, "MAX_CONTEXTS", std::to_string(options.max_contexts));
  // Used as a number in the batch request's schema and as words in the description of the 413
  // answer, so both state the same limit. No placeholder is part of another one, and the digits
  // put in cannot form a new one, so these four calls may run in any order.
  replace_all(text, "MAX_BATCH_RECORDS", std::to_string(options.max_batch_records));
  // Appears only inside a description string: a JSON schema of a text has no keyword that counts
  // sentences, so the limit is told to the reader instead of being stated as a constraint.
  replace_all(text, "MAX_SENTENCES", std::to_string(options.max_sentences));
  // Also only prose, in the 413 answer: the limit is on the bytes of the whole body, which the
  // schema of the parsed JSON does not express.
  replace_all(text, "MAX_BODY_BYTES", std::to_string(options.max_body_bytes));
  // Checked to be JSON by the parse.
  host::Value api = host::Value::parse(text);
  // With a key file the document stays as the template has it: the top-level requirement covers
  // every operation except /health, whose empty "security" list lifts it. Without one, every trace
  // of the key is removed below: the requirement, the scheme, the 401 answers and the shared
  // response they refer to.
  if (options.api_key_file.empty()) {
    // No key is asked for: a description naming one would have clients (and schema-driven
    // tests) expect a 401 that never comes.
    api.as_map().erase("security");
    // The requirement erased above refers to this scheme by its name, "bearer", so the two go
    // together; a requirement left behind would name a scheme that is not defined.
    api["components"].as_map().erase("securitySchemes");
    // The empty list is there only to override the top-level requirement. With that gone it has
    // nothing to override, and /health is described like the other endpoints.
    api["paths"]["/health"]["get"].as_map().erase("security");
    // Visits each path and, within it, each HTTP method. The loop takes every entry of a path for
    // an operation with "responses", which holds because the template's paths contain nothing but
    // "get" and "post". A key shared by a whole path, such as "parameters" or "summary", would be
    // taken for an operation too and would need to be skipped here. The elements are bound by
    // reference so that the erasures reach `api` itself.
    for (auto& [path, item] : api["paths"].as_map())
      for (auto& [method, operation] : item.as_map()) {
        (void)path, (void)method;
        // /health passes through here as well although it lists no 401, so this relies on erasing
        // an absent key being harmless. The other answers stay, among them the 400 for malformed
        // HTTP, which does not depend on a key.
        operation["responses"].as_map().erase("401");
      }
    // The 401 entries were the only references to this response, so once the loop has run nothing
    // points to it. The two removals belong together: erasing the response while an operation
    // still listed its 401 would leave a "$ref" without a target. An endpoint added to the
    // template with a 401 under another name or status would have to be handled in the loop as
    // well.
    api["components"]["responses"].as_map().erase("Unauthorized");
  }
  // Written out from the edited value and not from `text`, which still holds the security entries
  // removed above.
  return api.dump();
}

}  // namespace app::serve
