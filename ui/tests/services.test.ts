import { describe, expect, it, vi } from "vitest";
import * as services from "../src/services";
import { shell } from "./setup";

type Case = {
  name: string;
  call: () => Promise<unknown>;
  command: string;
  args: Record<string, unknown>;
  reply: unknown;
  result: unknown;
  fallback: unknown;
};

const langs = [{ code: "eng", language: "English" }];

const cases: Case[] = [
  {
    name: "transliterate languages drop latin1",
    call: () => services.listTransliterateLanguages(),
    command: "list_transliterate_languages",
    args: {},
    reply: [{ code: "hy", language: "armenian" }, { code: "l1", language: "latin1" }],
    result: [{ code: "hy", language: "armenian" }],
    fallback: [],
  },
  {
    name: "transliterate",
    call: () => services.transliterate(["a"]),
    command: "transliterate_service",
    args: { texts: ["a"] },
    reply: [[{ code: "original", language: "Original", text: "a" }]],
    result: [[{ code: "original", language: "Original", text: "a" }]],
    fallback: [],
  },
  {
    name: "transliterate reverse",
    call: () => services.transliterateReverse(["a"], "armenian"),
    command: "transliterate_reverse_service",
    args: { texts: ["a"], fromLanguage: "armenian" },
    reply: [],
    result: [],
    fallback: [],
  },
  {
    name: "entity languages",
    call: () => services.listEntityRecognitionLanguages(),
    command: "list_entity_recognition_languages",
    args: {},
    reply: langs,
    result: langs,
    fallback: [],
  },
  {
    name: "entities",
    call: () => services.recognizeEntities("Paris", "fra"),
    command: "entity_recognition_service",
    args: { text: "Paris", language: "fra" },
    reply: [{ entity: "Paris", score: 0.5, tag: "LOC" }],
    result: [{ entity: "Paris", score: 0.5, tag: "LOC" }],
    fallback: [],
  },
  {
    name: "translation languages",
    call: () => services.listTranslationLanguages(),
    command: "list_translation_languages",
    args: {},
    reply: langs,
    result: langs,
    fallback: [],
  },
  {
    name: "translation",
    call: () => services.translate("hi", "eng", "fra"),
    command: "translation_service",
    args: { text: "hi", from: "eng", to: "fra" },
    reply: { duration: 1, length: 2, translations: [] },
    result: { duration: 1, length: 2, translations: [] },
    fallback: { translations: [], duration: 0, length: 0 },
  },
  {
    name: "summarization",
    call: () => services.summarize("text", "Bart"),
    command: "summarization_service",
    args: { text: "text", model: "Bart" },
    reply: { duration: 3, length: 4, summary: "s" },
    result: { duration: 3, length: 4, summary: "s" },
    fallback: { summary: "", length: 0, duration: 0 },
  },
  {
    name: "language detection",
    call: () => services.detectLanguage("hello"),
    command: "detect_language_service",
    args: { text: "hello" },
    reply: { duration: 0, language: "eng", length: 5 },
    result: { duration: 0, language: "eng", length: 5 },
    fallback: { duration: 0, length: 0 },
  },
];

describe("command calls", () => {
  it.each(cases)("$name: calls $command and passes the result on", async ({ call, command, args, reply, result }) => {
    shell().invoke.mockResolvedValue(reply);
    await expect(call()).resolves.toEqual({ value: result });
    expect(shell().invoke).toHaveBeenCalledTimes(1);
    expect(shell().invoke).toHaveBeenCalledWith(command, args);
  });

  it.each(cases)(
    "$name: a rejection is logged as an error and gives the fallback with its text",
    async ({ call, fallback }) => {
      const error = vi.spyOn(console, "error").mockImplementation(() => {});
      shell().invoke.mockRejectedValue("transport error: connection refused");
      await expect(call()).resolves.toEqual({ value: fallback, failure: "transport error: connection refused" });
      expect(error).toHaveBeenCalledWith("transport error: connection refused");
    },
  );

  it("the detection fallback has no language", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    shell().invoke.mockRejectedValue("x");
    expect((await services.detectLanguage("t")).value.language).toBeUndefined();
  });
});

describe("the text of a rejection", () => {
  it.each([
    // A service's error status: its message, as the service wrote it (quotes and all).
    [
      'status: Internal (13), message: "model file not available: http://127.0.0.1:1/t5-base/resolve/main/config.json"',
      "model file not available: http://127.0.0.1:1/t5-base/resolve/main/config.json",
    ],
    ['status: Internal (13), message: "bad "quoted" name"', 'bad "quoted" name'],
    ['status: Unknown (2), message: "Service was not ready: failed to connect"', "Service was not ready: failed to connect"],
    // Anything else stays whole: a connection error, a bridge error, an empty status message.
    ["failed to connect to all addresses", "failed to connect to all addresses"],
    ["invalid args `text` for command `x`: missing", "invalid args `text` for command `x`: missing"],
    ['status: Internal (13), message: ""', 'status: Internal (13), message: ""'],
    [new Error("the window shell's page API is not available"), "the window shell's page API is not available"],
    [{ code: 13 }, '{"code":13}'],
  ])("%j reads %j", (rejection, text) => {
    expect(services.rejectionText(rejection)).toBe(text);
  });
});
