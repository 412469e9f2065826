// Type declarations of the halvo package.

/** 32 bytes of a seed or a digest. */
export type Bytes = Uint8Array;
/** A nonce: an integer from 0 to 2^32 - 1, never wrapped. */
export type Nonce = number | bigint;

/** The library's status codes of a refused file. */
export declare const constants: Readonly<{
  OK: 0;
  ERR_OPEN: -1;
  ERR_SIZE: -2;
  ERR_MAP: -3;
  ERR_FORMAT: -4;
}>;

export type HalvoErrorCode =
  | 'HALVO_ERR_OPEN'
  | 'HALVO_ERR_SIZE'
  | 'HALVO_ERR_MAP'
  | 'HALVO_ERR_FORMAT'
  | 'HALVO_ERR_LIMIT'
  | 'HALVO_ERR_CHANGED'
  | 'HALVO_ERR_CLOSED'
  | 'HALVO_ERR_WRITE';

/** A model file that cannot be used; the message names the file and the cause. */
export declare class HalvoError extends Error {
  constructor(message: string, code: HalvoErrorCode, status: number | null, path: string);
  readonly code: HalvoErrorCode;
  /** The library's status for a file halvo_open refused, else null. */
  readonly status: number | null;
  readonly path: string;
}

export interface ThreadOptions {
  /** 1 to 1024; 1 by default. */
  threads?: number;
}

export interface SearchOptions {
  /** The first nonce tried; 0 by default. */
  start?: Nonce;
  /** Nonces tried from start on; up to 2^32 - 1 by default. */
  count?: Nonce;
  /** 1 to 1024; every core this process may use by default. */
  threads?: number;
  /** Rejects the search at once with the signal's reason once aborted, even while it waits for a pool thread. */
  signal?: AbortSignal;
}

export interface ZeroBitsOptions {
  /** The least number of zero bits a good digest has, 0 to 256; 0 by default. */
  zeroBits?: number;
}

export interface ShareOptions extends ZeroBitsOptions {
  /** 1 to 1024; 1 by default. */
  threads?: number;
  /** Where given, a good share already in the set is a 'duplicate'; good ones are added. */
  duplicates?: ShareSet;
}

/** The verdict on one share. zeroBits are those of the digest, which is the model's. */
export type ShareVerdict =
  | { verdict: 'ok' | 'too_few_zero_bits' | 'duplicate' | 'seed_full'; zeroBits: number }
  | { verdict: 'mismatch' }
  | { verdict: 'error'; reason: string };

/**
 * The (seed, nonce) pairs of accepted shares: the nonces of at most maxSeeds seeds (1 by
 * default; a new seed drops the oldest), at most maxNonces a seed (2^20 by default; a new
 * good share past that is 'seed_full'). It takes at most maxBytes.
 */
export declare class ShareSet {
  constructor(options?: { maxSeeds?: number; maxNonces?: number });
  /** Drops one seed's nonces. */
  forget(seed: Bytes): void;
  clear(): void;
  readonly bytes: number;
  readonly maxBytes: number;
}

export interface VerifierOptions {
  /** How long the first share of a batch waits for others; 1 ms by default. */
  maxDelayMs?: number;
  /** Shares a batch holds at most; 64 by default. */
  maxBatch?: number;
  /** Threads of its own, each checking one batch at a time; 1 by default. */
  threads?: number;
  duplicates?: ShareSet;
}

/** Batches the shares sent to it one at a time; made by Model.verifier(). */
export interface Verifier {
  verify(seed: Bytes, nonce: Nonce, digest: Bytes, options?: ZeroBitsOptions): Promise<boolean>;
  check(seed: Bytes, nonce: Nonce, digest: Bytes, options?: ZeroBitsOptions): Promise<ShareVerdict>;
  /** A list, checked in pieces that take turns with the lone shares. */
  checkMany(
    seeds: Bytes | readonly Bytes[],
    nonces: Uint32Array | readonly Nonce[],
    digests: Bytes | readonly Bytes[],
    options?: ZeroBitsOptions,
  ): Promise<ShareVerdict[]>;
  /** Answers (or with reject, rejects) every share in flight; later ones are refused. */
  close(options?: { reject?: boolean }): void;
  readonly stats: { batches: number; shares: number };
}

/** An open model file: mapped read-only, validated and fingerprinted. */
export interface ModelOptions {
  /**
   * Collapse the model's mapping into 2 MiB pages where the kernel can (Linux 6.1 or later,
   * a file system or tmpfs with huge pages); true by default. false leaves it as it is.
   */
  hugePages?: boolean;
}

export declare class Model {
  /**
   * Throws HalvoError when the file is refused, and with code 'HALVO_ERR_LIMIT' when the
   * process holds 4096 open models already (its workers included): close one first.
   */
  constructor(path: string | URL, options?: ModelOptions);
  readonly path: string;
  readonly layers: number;
  readonly dim: number;
  readonly hidden: number;
  /** File size in bytes: 24 + 6 * layers * dim * hidden. */
  readonly size: number;
  /** The fingerprint as 16 hex digits, as `halvo info` prints it. */
  readonly fingerprint: string;
  readonly closed: boolean;
  /** Refuses later calls; the mapping goes when the running ones return. Idempotent. */
  close(): void;
  digest(seed: Bytes, nonce: Nonce): Buffer;
  verify(seed: Bytes, nonce: Nonce, digest: Bytes, options?: ZeroBitsOptions): boolean;
  verifyAsync(seed: Bytes, nonce: Nonce, digest: Bytes, options?: ZeroBitsOptions): Promise<boolean>;
  digestAsync(seed: Bytes, nonce: Nonce): Promise<Buffer>;
  /** count digests of nonces from start, packed 32 bytes each. */
  digests(seed: Bytes, start: Nonce, count: Nonce, options?: ThreadOptions): Promise<Buffer>;
  /**
   * One result per share, in order. seeds and digests: Arrays of 32-byte buffers or
   * one packed buffer; seeds may be one 32-byte seed shared by every nonce. Buffers are
   * read in place while the call runs: leave them unchanged until it settles.
   */
  verifyMany(
    seeds: Bytes | readonly Bytes[],
    nonces: Uint32Array | readonly Nonce[],
    digests: Bytes | readonly Bytes[],
    options?: ThreadOptions & ZeroBitsOptions,
  ): Promise<boolean[]>;
  /** A verdict per share, in order; a malformed share costs only its own verdict. */
  checkShares(
    seeds: Bytes | readonly Bytes[],
    nonces: Uint32Array | readonly Nonce[],
    digests: Bytes | readonly Bytes[],
    options?: ShareOptions,
  ): Promise<ShareVerdict[]>;
  verifier(options?: VerifierOptions): Verifier;
  /** The smallest qualifying nonce of the range, or null. */
  search(seed: Bytes, zeroBits: number, options?: SearchOptions): Promise<number | null>;
}

/** count (a multiple of 64) elements of +1 and -1 that evaluation starts from. */
export declare function expand(seed: Bytes, nonce: Nonce, count: number): Int16Array;
/** The word-wise FNV-1a the fingerprint uses; the length % 8 trailing bytes are left out. */
export declare function fnv64(data: Uint8Array): bigint;
/** Writes the model `halvo gen` writes for the same arguments. */
export declare function generate(
  path: string | URL,
  layers: number,
  dim: number,
  hidden: number,
  options?: { seed?: number | bigint; force?: boolean },
): void;
/** The zero bits that start a digest, from bit 0 (least significant) of byte 0 upward. */
export declare function zeroBits(digest: Bytes): number;
/** The processors this process may run on. */
export declare function availableCores(): number;
export declare const version: string;
