// The bundler wraps each CommonJS package (React among them) in a function that runs on
// first use, and marks that function for eager compiling with a second pair of
// parentheses: `wrap(((exports, module) => { ... }))`. The page's engine (Chromium 102)
// compiles only parenthesised `function` expressions eagerly, not arrows; so it first
// skims each wrapper and then, when the wrapper runs at start-up, parses it all again.
// Rewriting those marked arrows as `function` expressions has it parse them once.
//
// An arrow is rewritten only where that changes nothing: a block body, not async, the
// sole argument of a call inside its own parentheses, and no `this`, `arguments`,
// `super` or `new.target` of its own (an arrow takes those from where it is written).
import type { Plugin } from "vite";
import { parseAst } from "vite";

type Node = { type: string; start: number; end: number; [key: string]: unknown };

const isNode = (v: unknown): v is Node => typeof v === "object" && v !== null && typeof (v as Node).type === "string";

function* children(node: Node): Generator<Node> {
  for (const [key, value] of Object.entries(node)) {
    if (key === "start" || key === "end" || key === "type") continue;
    if (Array.isArray(value)) {
      for (const v of value) if (isNode(v)) yield v;
    } else if (isNode(value)) {
      yield value;
    }
  }
}

// Whether `node` (an arrow's body) uses what an arrow would take from its surroundings.
// Nested arrows share them; ordinary functions and class bodies have their own.
function usesLexicalBindings(node: Node): boolean {
  switch (node.type) {
    case "ThisExpression":
    case "Super":
    case "MetaProperty":
      return true;
    case "Identifier":
      return node.name === "arguments";
    case "FunctionDeclaration":
    case "FunctionExpression":
      return false;
    case "ClassBody":
      // Field initialisers and methods have their own `this`; computed keys do not.
      return (node.body as Node[]).some((member) => member.computed === true && isNode(member.key) && usesLexicalBindings(member.key));
  }
  for (const child of children(node)) if (usesLexicalBindings(child)) return true;
  return false;
}

// The code between `from` and `to` with whitespace and comments taken out.
const bare = (code: string, from: number, to: number) =>
  code
    .slice(from, to)
    .replace(/\/\*[\s\S]*?\*\//g, "")
    .replace(/\s+/g, "");

export function eagerModuleWrappers(code: string): string {
  const edits: Array<{ from: number; to: number; text: string }> = [];
  const visit = (node: Node) => {
    if (node.type === "CallExpression") {
      const args = node.arguments as Node[];
      const fn = args.length === 1 ? args[0] : undefined;
      if (
        fn?.type === "ArrowFunctionExpression" &&
        !fn.async &&
        (fn.body as Node).type === "BlockStatement" &&
        bare(code, (node.callee as Node).end, fn.start).endsWith("((") &&
        bare(code, fn.end, node.end) === "))" &&
        !usesLexicalBindings(fn.body as Node)
      ) {
        const params = fn.params as Node[];
        const list = params.length ? code.slice(params[0].start, params[params.length - 1].end) : "";
        edits.push({ from: fn.start, to: (fn.body as Node).start, text: `function(${list})` });
      }
    }
    for (const child of children(node)) visit(child);
  };
  visit(parseAst(code) as unknown as Node);
  let out = code;
  for (const e of edits.sort((a, b) => b.from - a.from)) out = out.slice(0, e.from) + e.text + out.slice(e.to);
  return out;
}

// Applies the rewrite to every script chunk of the build, after minifying.
export function eagerModuleWrappersPlugin(): Plugin {
  return {
    name: "korvelle-eager-module-wrappers",
    apply: "build",
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) if (file.type === "chunk") file.code = eagerModuleWrappers(file.code);
    },
  };
}
