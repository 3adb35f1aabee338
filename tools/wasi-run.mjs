// Runs a WASI program under Node.js's own WASI, with the arguments given after it,
// with the folder it was started in preopened as ".", so that the program's
// relative paths name the same files as a Linux program's would. The
// program's exit status is this process's.
import { readFile } from "node:fs/promises";
import { argv, cwd, exit } from "node:process";
import { WASI } from "node:wasi";

if (argv.length < 3) {
	console.error("usage: node wasi-run.mjs PROGRAM.wasm [ARGUMENT...]");
	exit(2);
}
// The arguments reach the program as its own strings, never as code.
const wasi = new WASI({ version: "preview1", args: argv.slice(2), env: {}, preopens: { ".": cwd() }, returnOnExit: true });
const module = await WebAssembly.compile(await readFile(argv[2]));
// By its name rather than getImportObject, which Debian 12's Node.js 18 may lack.
const instance = await WebAssembly.instantiate(module, { wasi_snapshot_preview1: wasi.wasiImport });
exit(wasi.start(instance));
