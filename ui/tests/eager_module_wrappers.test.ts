import { describe, expect, it } from "vitest";
import { eagerModuleWrappers } from "../vite/eager_module_wrappers";

// A CommonJS wrapper as the bundler writes it, minified: runs its factory on first use.
const helper = "var w=(f,m)=>()=>(m||(f((m={exports:{}}).exports,m),f=null),m.exports);";

// Runs a bundle-like script and answers what it leaves in `out`.
const run = (code: string) => new Function(`"use strict";let out;${code};return out;`)();

describe("eager module wrappers", () => {
  it.each([
    ["one parameter", "var a=w((e=>{e.v=41+1}));out=a().v", "w((function(e){e.v=41+1}))"],
    ["two parameters", "var a=w(((e,t)=>{t.exports={v:42}}));out=a().v", "w((function(e,t){t.exports={v:42}}))"],
    ["spaces and comments", "var a = w( ( /* factory */ (e, t) => { t.exports = { v: 42 } } ) );out=a().v", "w( ( /* factory */ function(e, t){ t.exports = { v: 42 } } ) )"],
    ["text outside ASCII before it", 'var s="— é";var a=w((e=>{e.v=s.length+39}));out=a().v', "w((function(e){e.v=s.length+39}))"],
    ["an ordinary function inside using its own this", "var a=w((e=>{e.v=function(){return this.k}.call({k:42})}));out=a().v", "w((function(e){e.v=function(){return this.k}"],
  ])("rewrites a marked wrapper: %s", (_name, code, rewritten) => {
    const out = eagerModuleWrappers(helper + code);
    expect(out).toContain(rewritten);
    expect(run(out)).toBe(42);
    expect(run(out)).toBe(run(helper + code));
  });

  it.each([
    ["a single pair of parentheses", "var a=w(e=>{e.v=42});out=a().v"],
    ["an expression body", "var a=w(((e,t)=>(t.exports={v:42})));out=a().v"],
    ["an async arrow", "var a=w((async e=>{e.v=1}));out=42"],
    ["this of its own", "var a=w((e=>{e.v=this===void 0?42:0}));out=a().v"],
    ["this in a nested arrow", "var a=w((e=>{e.v=(()=>this===void 0?42:0)()}));out=a().v"],
    ["arguments", "function g(){return w((e=>{e.v=arguments[0]}))().v}out=g(42)"],
    ["new.target", "function G(){this.v=w((e=>{e.v=new.target?42:0}))().v}out=new G().v"],
    ["a computed class key using this", "var a=w((e=>{e.v=new (class{[this===void 0?'k':'j']=42})().k}));out=a().v"],
    ["more than one argument", "var x=(f,g)=>f;var a=x((e=>{e.v=42}),1);out=42"],
  ])("leaves alone %s", (_name, code) => {
    expect(eagerModuleWrappers(helper + code)).toBe(helper + code);
    expect(run(helper + code)).toBe(42);
  });

  it("keeps a module's syntax as it was: imports, exports and top-level await", () => {
    const code = 'import{x}from"./x.js";var a=w((e=>{e.v=x}));export const v=await Promise.resolve(a().v);';
    expect(eagerModuleWrappers(code)).toBe('import{x}from"./x.js";var a=w((function(e){e.v=x}));export const v=await Promise.resolve(a().v);');
  });
});
