#!/usr/bin/env python3
# Writes the plan-* seeds of fuzz/corpus/fcgi_connection/ (and two streams
# beside them): inputs that, read as fuzz_fcgi_connection.cpp reads them
# with FuzzedDataProvider, reach the 503 and 431 answers, two connections on
# one budget, a connection destroyed holding parameter memory, a peer that
# stops reading, GET_VALUES numbers and more. Numbers are taken from the end
# of the input, last byte first, so plan() lays them out in reverse. Run it
# from anywhere after changing how the target reads its input.
import os
import struct

OUT=os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', 'fcgi_connection', '')
def rec(t, i, c=b'', pad=0):
    return struct.pack('>BBHHBB',1,t,i,len(c),pad,0)+c+b'\0'*pad
def ln(n):
    return bytes([n]) if n<128 else struct.pack('>I', n|0x80000000)
def pair(n,v): return ln(len(n))+ln(len(v))+n+v
def begin(i, keep=False, role=1): return rec(1,i,struct.pack('>HB5x',role,1 if keep else 0))
def params(i, pairs): return (rec(4,i,b''.join(pair(n,v) for n,v in pairs)) if pairs else b'') + rec(4,i)
def stdin(i, body=b''): return (rec(5,i,body) if body else b'') + rec(5,i)
def nbytes(rng):
    k=0
    while k<8 and (rng>>(8*k))>0: k+=1
    return k
def enc(value, rng):
    # the bytes (in data order) that make ConsumeIntegralInRange(min, min+rng) give min+value
    k=nbytes(rng)
    return value.to_bytes(k,'little') if k else b''
def step(conn, kind, size=None, read_piece=None):
    exp, bits = (0, 0) if size is None else (15, size-1)
    w = conn | kind<<2 | exp<<5 | bits<<9
    if read_piece is not None: w |= 1<<31 | (read_piece-1)<<20
    return w
def plan(streams, budget=('ample',), advertised=1024, filler=(0,0,0), steps=()):
    n=len(streams)
    parts=[]  # in consumption order
    parts.append(enc(n-1,2))
    if budget[0]=='unlimited': parts.append(enc(0,2))
    elif budget[0]=='ample': parts.append(enc(1,2))
    else: parts.append(enc(2,2)); parts.append(enc(budget[1],4096))
    parts.append(enc(advertised-1,(1<<20)-1))
    parts.append(enc(255 if filler[0] else 0,255))
    if filler[0]: parts.append(enc(filler[0]-1,19))
    parts.append(enc(filler[1],65535)); parts.append(enc(filler[2],65535))
    parts.append(enc(len(steps),64))
    for s in steps: parts.append(s.to_bytes(4,'little'))
    front=b''.join(streams[1:])+streams[0]
    assert n<=2
    if n==2:
        k=1
        while nbytes(len(front)+k)!=k: k+=1
        parts.append(enc(len(streams[1]), len(front)+k))
    tail=b''
    for p in parts: tail=p+tail
    return b'\x00'+front+tail
def w(name, data): open(OUT+name,'wb').write(data)

qc=lambda q: [(b'SCRIPT_NAME',b'/cgi-bin/querycalc'),(b'QUERY_STRING',q)]
# 503: a query longer than the whole budget.
w('plan-over-budget-503', plan([begin(1)+params(1,qc(b'1+'*200))+stdin(1)], budget=('tiny',300)))
# 431: a value of 17 records of 65,535 bytes and 10 more: past the megabyte.
big=17*65535+10
head=begin(1)+rec(4,1,ln(1)+ln(big)+b'X')
w('plan-params-too-large-431', plan([head+rec(4,1,b'x'*10)+params(1,qc(b'3+4'))+stdin(1)], filler=(17,1,len(head))))
# Two connections on one budget: the first holds its query while the second asks.
s0=begin(1)+params(1,qc(b'2+'*150))+stdin(1)
s1=begin(7)+params(7,qc(b'5-'*150))+stdin(7)
w('plan-two-connections-one-budget', plan([s0,s1], budget=('tiny',500), steps=[step(0,0,80), step(1,0,len(s1)), step(0,0,len(s0))]))
# Another connection's holdings make the 503: the first holds a page for
# its query (its PARAMS not yet ended) while the second, whose query alone
# would fit the budget of one page, asks for another page.
s0=begin(1)+params(1,qc(b'2+'*150))+stdin(1)
s1=begin(7)+params(7,qc(b'5-'*150))+stdin(7)
# Each is fed up to the end of its PARAMS, where it holds what it was let
# take; the rest, and the answers (the second's a 503), follow at the end.
holding=lambda i,q: len(begin(i))+len(rec(4,i,b''.join(pair(n,v) for n,v in qc(q))))
w('plan-others-holdings-make-503', plan([s0,s1], budget=('tiny',4096),
  steps=[step(0,0,holding(1,b'2+'*150)), step(1,0,holding(7,b'5-'*150))]))
# Destroyed while it holds a value.
s=begin(1)+rec(4,1,pair(b'QUERY_STRING',b'9'*1000)[:600])
w('plan-destroyed-holding-memory', plan([s], steps=[step(0,0,len(s)), step(0,7)]))
# The peer stops reading while GET_VALUES keep coming, then reads in bits.
gv=rec(9,0,pair(b'FCGI_MAX_CONNS',b'')+pair(b'FCGI_MAX_REQS',b'')+pair(b'FCGI_MPXS_CONNS',b''))
flood=gv*60
w('plan-peer-stops-reading', plan([flood+begin(1)+params(1,qc(b'3+4'))+stdin(1)], advertised=65536,
  steps=[step(0,5), step(0,0,len(flood)), step(0,4,100), step(0,4,7), step(0,0,4000), step(0,5), step(0,0,3000, read_piece=9)]))
# GET_VALUES numbers, asked twice, with a name it does not know.
w('plan-get-values-numbers', plan([rec(9,0,pair(b'FCGI_MAX_REQS',b'')+pair(b'FCGI_MAX_CONNS',b'x')+pair(b'FCGI_MAX_REQS',b'')+pair(b'FCGI_OTHER',b''))], advertised=777))
# Input ends in the middle of a request, in the middle of a record.
s=begin(1,True)+params(1,qc(b'3+4'))+rec(5,1,b'abc')
w('plan-end-of-input-mid-record', plan([s+b'\x01\x05'], steps=[step(0,0,len(s)+1), step(0,6)]))
# Two kept requests cut in 3-byte pieces, the output read 5 bytes at a time.
s=begin(1,True)+params(1,qc(b'1+1'))+stdin(1)+begin(2,True)+params(2,[(b'SCRIPT_NAME',b'/formcalc'),(b'CONTENT_LENGTH',b'4')])+stdin(2,b'2-1\n')
w('plan-kept-connection-in-pieces', plan([s], steps=[step(0,0,3,read_piece=5)]*60))
# A body of one 65,535-byte STDIN record.
body=b'40000+2\n'+b'y'*(65535-8)
w('stdin-record-of-65535-bytes', begin(1)+params(1,[(b'SCRIPT_NAME',b'/formcalc'),(b'CONTENT_LENGTH',b'65535')])+rec(5,1,body,pad=1)+stdin(1))
# Unknown management types, and a BEGIN_REQUEST sent as one.
w('unknown-management-types', rec(1,0,b'\0'*8)+rec(0,0)+rec(255,0,b'z'*3,pad=5)+rec(10,0))
