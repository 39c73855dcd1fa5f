import { describe, expect, it, vi } from "vitest";
import { toCsv, toTsv } from "../src/lib/csv";

const cases: { name: string; records: Record<string, unknown>[]; csv: string; tsv: string }[] = [
  { name: "empty list gives no header either", records: [], csv: "", tsv: "" },
  {
    name: "delimiter in a value quotes it only where it is the delimiter",
    records: [{ a: "x,y" }, { a: "z" }],
    csv: 'a\n"x,y"\nz\n',
    tsv: "a\nx,y\nz\n",
  },
  {
    name: "tab in a value is quoted in the tab-separated form only",
    records: [{ a: "x\ty" }],
    csv: "a\nx\ty\n",
    tsv: 'a\n"x\ty"\n',
  },
  {
    name: "double quotes are doubled inside quotes; a line feed quotes; a lone carriage return does not",
    records: [{ q: 'say "hi"', lf: "one\ntwo", cr: "line\r" }],
    csv: 'q,lf,cr\n"say ""hi""","one\ntwo",line\r\n',
    tsv: 'q\tlf\tcr\n"say ""hi"""\t"one\ntwo"\tline\r\n',
  },
  {
    name: "numbers in shortest form, booleans as 1 and empty, null and absent empty",
    records: [{ n: 0.5, i: 3, big: 1e21, t: true, f: false, z: null, u: undefined, e: "" }],
    csv: "n,i,big,t,f,z,u,e\n0.5,3,1e+21,1,,,,\n",
    tsv: "n\ti\tbig\tt\tf\tz\tu\te\n0.5\t3\t1e+21\t1\t\t\t\t\n",
  },
  {
    name: "objects and lists as their JSON text",
    records: [{ o: { k: "v" }, l: [1, 2] }],
    csv: 'o,l\n"{""k"":""v""}","[1,2]"\n',
    tsv: 'o\tl\n"{""k"":""v""}"\t[1,2]\n',
  },
  {
    name: "columns are the first record's keys in its order; missing keys empty, extra keys ignored",
    records: [
      { uk: "Москва", original: "Moskva" },
      { original: "Kyiv", extra: "x" },
    ],
    csv: "uk,original\nМосква,Moskva\n,Kyiv\n",
    tsv: "uk\toriginal\nМосква\tMoskva\n\tKyiv\n",
  },
  {
    name: "surrounding spaces and leading formula characters stay unquoted and unchanged",
    records: [{ a: " =1+2 ", b: "-3" }],
    csv: "a,b\n =1+2 ,-3\n",
    tsv: "a\tb\n =1+2 \t-3\n",
  },
];

describe("CSV and tab-separated text", () => {
  it.each(cases)("$name", ({ records, csv, tsv }) => {
    expect(toCsv(records)).toBe(csv);
    expect(toTsv(records)).toBe(tsv);
  });

  it("writes the entity record's header in the order its keys arrive", () => {
    expect(toCsv([{ entity: "Paris", score: 0.9987654321, tag: "LOC" }])).toBe(
      "entity,score,tag\nParis,0.9987654321,LOC\n",
    );
  });
});

describe("in the web view", () => {
  it("writes without Node's Buffer, which the page does not have", async () => {
    vi.resetModules();
    vi.stubGlobal("Buffer", undefined);
    try {
      const { toCsv: freshToCsv } = await import("../src/lib/csv");
      expect(freshToCsv([{ a: "x,y" }])).toBe('a\n"x,y"\n');
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
