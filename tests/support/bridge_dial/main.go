// bridge_dial: the side that opens service-bridge streams, written on an independent QUIC
// implementation (quic-go) so the agent's bridge is checked against a peer that shares none
// of its code. It dials the agent as a mesh node would (TLS 1.3, mutual authentication under
// the mesh CA, ALPN and server name "TAVELO") and then, by mode:
//
//	bridge_dial COMMON -id ID                  stdin/stdout over one bridged stream (a ProxyCommand)
//	bridge_dial COMMON -id ID -listen ADDR     a TCP port whose every connection is one bridged stream;
//	                                           prints "listening ADDR" once bound
//	bridge_dial COMMON -raw HEX                sends HEX and its end, prints "reply HEX ended=BOOL"
//	bridge_dial COMMON -id ID -count N         N streams, each accepted, used and closed; "ok N"
//	bridge_dial COMMON -flood N -conns C -secs S
//	                                           a stream flood: C connections each keep N streams
//	                                           open that send "{" and then nothing, opening a new
//	                                           one whenever one ends, for S seconds; then prints
//	                                           "flood opened=X reset=Y ended=Z waiting=V failed=W"
//	                                           (waiting: still unanswered when the time ran out)
//
// COMMON is -ca CA.pem -cert CERT.pem -key KEY.pem -addr HOST:PORT. In stdin mode a refused
// header ends the program with status 2 and "status XX" on standard error.
package main

import (
	"context"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/lucas-clemente/quic-go"
)

const meshName = "TAVELO"

func header(id string) []byte {
	sum := sha256.Sum256([]byte(strings.TrimSpace(id)))
	return append([]byte{0x01}, sum[:16]...)
}

func loadTLS(caFile, certFile, keyFile string) (*tls.Config, error) {
	pem, err := os.ReadFile(caFile)
	if err != nil {
		return nil, err
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(pem) {
		return nil, errors.New("no CA certificate")
	}
	pair, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		return nil, err
	}
	return &tls.Config{MinVersion: tls.VersionTLS13, Certificates: []tls.Certificate{pair},
		RootCAs: pool, ServerName: meshName, NextProtos: []string{meshName}}, nil
}

// open starts one bridged stream and returns it with the agent's status byte.
func open(conn quic.Connection, id string) (quic.Stream, byte, error) {
	s, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		return nil, 0, err
	}
	if _, err := s.Write(header(id)); err != nil {
		return nil, 0, err
	}
	status := make([]byte, 1)
	if _, err := io.ReadFull(s, status); err != nil {
		return nil, 0, fmt.Errorf("no status byte: %w", err)
	}
	return s, status[0], nil
}

// relay copies both ways; each end of input is passed on as an end of output.
func relay(s quic.Stream, in io.Reader, out io.Writer, closeOut func()) {
	done := make(chan struct{})
	go func() {
		io.Copy(s, in)
		s.Close() // FIN: our side is done sending
		close(done)
	}()
	io.Copy(out, s)
	closeOut()
	<-done
}

func main() {
	ca := flag.String("ca", "", "mesh CA")
	cert := flag.String("cert", "", "certificate")
	key := flag.String("key", "", "key")
	addr := flag.String("addr", "", "agent QUIC address")
	id := flag.String("id", "", "service id")
	listen := flag.String("listen", "", "TCP listen address")
	raw := flag.String("raw", "", "raw header bytes (hex)")
	count := flag.Int("count", 0, "streams to open and close")
	floodStreams := flag.Int("flood", 0, "streams each flood connection keeps open")
	conns := flag.Int("conns", 1, "flood connections")
	secs := flag.Int("secs", 10, "flood seconds")
	flag.Parse()
	fail := func(err error) {
		fmt.Fprintln(os.Stderr, "bridge_dial:", err)
		os.Exit(1)
	}
	tlsConf, err := loadTLS(*ca, *cert, *key)
	if err != nil {
		fail(err)
	}
	quicConf := &quic.Config{HandshakeIdleTimeout: 10 * time.Second,
		MaxIdleTimeout: 60 * time.Second, KeepAlivePeriod: 10 * time.Second, EnableDatagrams: true,
		MaxIncomingStreams: 1000}
	if *floodStreams > 0 {
		flood(*addr, tlsConf, quicConf, *conns, *floodStreams, time.Duration(*secs)*time.Second)
		return
	}
	conn, err := quic.DialAddr(*addr, tlsConf, quicConf)
	if err != nil {
		fail(err)
	}
	switch {
	case *raw != "":
		b, err := hex.DecodeString(*raw)
		if err != nil {
			fail(err)
		}
		s, err := conn.OpenStreamSync(context.Background())
		if err != nil {
			fail(err)
		}
		s.Write(b)
		s.Close()
		s.SetReadDeadline(time.Now().Add(20 * time.Second))
		reply, err := io.ReadAll(s)
		fmt.Printf("reply %s ended=%t\n", hex.EncodeToString(reply), err == nil)
	case *count > 0:
		for i := 0; i < *count; i++ {
			s, status, err := open(conn, *id)
			if err != nil || status != 0 {
				fail(fmt.Errorf("stream %d: status %d: %v", i, status, err))
			}
			s.Write([]byte("x"))
			s.Close()
			s.SetReadDeadline(time.Now().Add(20 * time.Second))
			if _, err := io.ReadAll(s); err != nil {
				fail(fmt.Errorf("stream %d: %v", i, err))
			}
		}
		fmt.Printf("ok %d\n", *count)
	case *listen != "":
		l, err := net.Listen("tcp", *listen)
		if err != nil {
			fail(err)
		}
		fmt.Printf("listening %s\n", l.Addr())
		for {
			c, err := l.Accept()
			if err != nil {
				fail(err)
			}
			go func(c *net.TCPConn) {
				defer c.Close()
				s, status, err := open(conn, *id)
				if err != nil || status != 0 {
					fmt.Fprintf(os.Stderr, "bridge_dial: status %02x: %v\n", status, err)
					return
				}
				relay(s, c, c, func() { c.CloseWrite() })
			}(c.(*net.TCPConn))
		}
	default:
		s, status, err := open(conn, *id)
		if err != nil {
			fail(err)
		}
		if status != 0 {
			fmt.Fprintf(os.Stderr, "status %02x\n", status)
			os.Exit(2)
		}
		relay(s, os.Stdin, os.Stdout, func() {})
	}
	conn.CloseWithError(0, "done")
}

// flood holds `streams` silent streams open on each of `conns` connections until `d` has
// passed, replacing every stream that ends, and counts how they ended.
func flood(addr string, tlsConf *tls.Config, conf *quic.Config, conns, streams int, d time.Duration) {
	var opened, reset, ended, waiting, failed atomic.Int64
	ctx, cancel := context.WithTimeout(context.Background(), d)
	defer cancel()
	var wg sync.WaitGroup
	for c := 0; c < conns; c++ {
		conn, err := quic.DialAddr(addr, tlsConf, conf)
		if err != nil {
			failed.Add(1)
			continue
		}
		defer conn.CloseWithError(0, "done")
		for i := 0; i < streams; i++ {
			wg.Add(1)
			go func() {
				defer wg.Done()
				for ctx.Err() == nil {
					s, err := conn.OpenStreamSync(ctx)
					if err != nil {
						return
					}
					opened.Add(1)
					s.Write([]byte("{"))
					go func() { <-ctx.Done(); s.CancelRead(0) }()
					_, err = io.ReadAll(s)
					var se *quic.StreamError
					switch {
					case errors.As(err, &se):
						reset.Add(1)
					case err == nil:
						ended.Add(1)
					case ctx.Err() != nil:
						waiting.Add(1)
					default:
						if failed.Add(1) == 1 {
							fmt.Fprintln(os.Stderr, "bridge_dial: first failed stream:", err)
						}
						s.CancelRead(0)
						s.CancelWrite(0)
					}
				}
			}()
		}
	}
	<-ctx.Done()
	fmt.Printf("flood opened=%d reset=%d ended=%d waiting=%d failed=%d\n", opened.Load(),
		reset.Load(), ended.Load(), waiting.Load(), failed.Load())
	os.Exit(0)
}
