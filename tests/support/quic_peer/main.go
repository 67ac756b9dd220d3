// quic_peer: an independent QUIC implementation (quic-go) driven line by line, so the
// transport tests can check our endpoint against a peer that shares none of its code.
//
//	quic_peer -ca CA.pem -cert CERT.pem -key KEY.pem
//
// TLS is what a mesh node uses: TLS 1.3, mutual authentication under the CA, ALPN and
// server name "TAVELO". Commands arrive on standard input, one per line; each gets exactly
// one reply line on standard output, "ok ..." or "err <message>". Byte strings are hex;
// "-" is the empty string. Time limits are in milliseconds.
//
//	listen ADDR                   -> ok BOUND-ADDR
//	accept MS                     -> ok REMOTE-ADDR          (the accepted connection becomes current)
//	dial ADDR                     -> ok LOCAL-ADDR           (the dialled connection becomes current)
//	state                         -> ok tls=HEX alpn=PROTO cn=LEAF-CN datagrams=BOOL
//	export LABEL CONTEXT N        -> ok HEX                  (TLS 1.3 exporter)
//	dgram-send HEX                -> ok
//	dgram-recv MS                 -> ok HEX
//	open                          -> ok STREAM-ID
//	accept-stream MS              -> ok STREAM-ID
//	write ID HEX                  -> ok
//	fill ID N SEED                -> ok                      (N bytes of Pattern(SEED))
//	fin ID                        -> ok                      (FIN after what was written)
//	read ID N MS                  -> ok HEX                  (N bytes, fewer only at FIN)
//	drain ID MS                   -> ok COUNT SHA256-HEX     (everything up to FIN)
//	close CODE REASON...          -> ok                      (application close)
//	wait-closed MS                -> ok app remote=BOOL code=N reason=TEXT | ok other TEXT
//	quit
package main

import (
	"bufio"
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
	"strconv"
	"strings"
	"time"

	"github.com/lucas-clemente/quic-go"
)

const meshName = "TAVELO"

// Pattern is byte i of a test payload; the C++ tests compute the same bytes.
func Pattern(i uint64, seed uint32) byte {
	return byte((uint32(i)*2654435761 + seed) >> 24)
}

type peer struct {
	tls      *tls.Config
	quic     *quic.Config
	listener quic.Listener
	conn     quic.Connection
	streams  map[int64]quic.Stream
}

func fromHex(s string) ([]byte, error) {
	if s == "-" {
		return nil, nil
	}
	return hex.DecodeString(s)
}

func toHex(b []byte) string {
	if len(b) == 0 {
		return "-"
	}
	return hex.EncodeToString(b)
}

func millis(s string) (time.Duration, error) {
	ms, err := strconv.Atoi(s)
	return time.Duration(ms) * time.Millisecond, err
}

func (p *peer) stream(id string) (quic.Stream, error) {
	n, err := strconv.ParseInt(id, 10, 64)
	if err != nil {
		return nil, err
	}
	s, ok := p.streams[n]
	if !ok {
		return nil, fmt.Errorf("no stream %d", n)
	}
	return s, nil
}

func (p *peer) needConn() error {
	if p.conn == nil {
		return errors.New("no connection")
	}
	return nil
}

// run executes one command and returns the text after "ok".
func (p *peer) run(args []string) (string, error) {
	want := func(n int) error {
		if len(args) < n+1 {
			return fmt.Errorf("%s needs %d arguments", args[0], n)
		}
		return nil
	}
	switch args[0] {
	case "listen":
		if err := want(1); err != nil {
			return "", err
		}
		// Our own socket, so the reply names the address as bound (127.0.0.1, not [::]).
		pc, err := net.ListenPacket("udp4", args[1])
		if err != nil {
			return "", err
		}
		l, err := quic.Listen(pc, p.tls, p.quic)
		if err != nil {
			return "", err
		}
		p.listener = l
		return pc.LocalAddr().String(), nil
	case "accept":
		if err := want(1); err != nil {
			return "", err
		}
		if p.listener == nil {
			return "", errors.New("not listening")
		}
		d, err := millis(args[1])
		if err != nil {
			return "", err
		}
		ctx, cancel := context.WithTimeout(context.Background(), d)
		defer cancel()
		c, err := p.listener.Accept(ctx)
		if err != nil {
			return "", err
		}
		p.conn = c
		return c.RemoteAddr().String(), nil
	case "dial":
		if err := want(1); err != nil {
			return "", err
		}
		c, err := quic.DialAddr(args[1], p.tls, p.quic)
		if err != nil {
			return "", err
		}
		p.conn = c
		return c.LocalAddr().String(), nil
	case "state":
		if err := p.needConn(); err != nil {
			return "", err
		}
		st := p.conn.ConnectionState()
		cn := ""
		if len(st.TLS.PeerCertificates) > 0 {
			cn = st.TLS.PeerCertificates[0].Subject.CommonName
		}
		return fmt.Sprintf("tls=%x alpn=%s cn=%s datagrams=%t", st.TLS.Version,
			st.TLS.NegotiatedProtocol, cn, st.SupportsDatagrams), nil
	case "export":
		if err := want(3); err != nil {
			return "", err
		}
		if err := p.needConn(); err != nil {
			return "", err
		}
		labelContext, err := fromHex(args[2])
		if err != nil {
			return "", err
		}
		n, err := strconv.Atoi(args[3])
		if err != nil {
			return "", err
		}
		st := p.conn.ConnectionState()
		out, err := st.TLS.ExportKeyingMaterial(args[1], labelContext, n)
		if err != nil {
			return "", err
		}
		return toHex(out), nil
	case "dgram-send":
		if err := want(1); err != nil {
			return "", err
		}
		if err := p.needConn(); err != nil {
			return "", err
		}
		b, err := fromHex(args[1])
		if err != nil {
			return "", err
		}
		return "", p.conn.SendMessage(b)
	case "dgram-recv":
		if err := want(1); err != nil {
			return "", err
		}
		if err := p.needConn(); err != nil {
			return "", err
		}
		d, err := millis(args[1])
		if err != nil {
			return "", err
		}
		type result struct {
			b   []byte
			err error
		}
		ch := make(chan result, 1)
		go func() {
			b, err := p.conn.ReceiveMessage()
			ch <- result{b, err}
		}()
		select {
		case r := <-ch:
			return toHex(r.b), r.err
		case <-time.After(d):
			// The receive goroutine stays parked; the next message it takes is lost, which
			// a test that timed out does not care about.
			return "", errors.New("timeout")
		}
	case "open", "accept-stream":
		if err := p.needConn(); err != nil {
			return "", err
		}
		var s quic.Stream
		var err error
		if args[0] == "open" {
			s, err = p.conn.OpenStreamSync(context.Background())
		} else {
			if err := want(1); err != nil {
				return "", err
			}
			d, perr := millis(args[1])
			if perr != nil {
				return "", perr
			}
			ctx, cancel := context.WithTimeout(context.Background(), d)
			defer cancel()
			s, err = p.conn.AcceptStream(ctx)
		}
		if err != nil {
			return "", err
		}
		p.streams[int64(s.StreamID())] = s
		return strconv.FormatInt(int64(s.StreamID()), 10), nil
	case "write":
		if err := want(2); err != nil {
			return "", err
		}
		s, err := p.stream(args[1])
		if err != nil {
			return "", err
		}
		b, err := fromHex(args[2])
		if err != nil {
			return "", err
		}
		_, err = s.Write(b)
		return "", err
	case "fill":
		if err := want(3); err != nil {
			return "", err
		}
		s, err := p.stream(args[1])
		if err != nil {
			return "", err
		}
		n, err := strconv.ParseUint(args[2], 10, 64)
		if err != nil {
			return "", err
		}
		seed, err := strconv.ParseUint(args[3], 10, 32)
		if err != nil {
			return "", err
		}
		buf := make([]byte, 0, 16384)
		for i := uint64(0); i < n; i++ {
			buf = append(buf, Pattern(i, uint32(seed)))
			if len(buf) == cap(buf) || i == n-1 {
				if _, err := s.Write(buf); err != nil {
					return "", err
				}
				buf = buf[:0]
			}
		}
		return "", nil
	case "fin":
		if err := want(1); err != nil {
			return "", err
		}
		s, err := p.stream(args[1])
		if err != nil {
			return "", err
		}
		return "", s.Close()
	case "read", "drain":
		n := 0
		msArg := 2
		if args[0] == "read" {
			if err := want(3); err != nil {
				return "", err
			}
			var err error
			if n, err = strconv.Atoi(args[2]); err != nil {
				return "", err
			}
			msArg = 3
		} else if err := want(2); err != nil {
			return "", err
		}
		s, err := p.stream(args[1])
		if err != nil {
			return "", err
		}
		d, err := millis(args[msArg])
		if err != nil {
			return "", err
		}
		s.SetReadDeadline(time.Now().Add(d))
		if args[0] == "read" {
			buf := make([]byte, n)
			got, err := io.ReadFull(s, buf)
			if err != nil && !errors.Is(err, io.ErrUnexpectedEOF) && !errors.Is(err, io.EOF) {
				return "", err
			}
			return toHex(buf[:got]), nil
		}
		h := sha256.New()
		count, err := io.Copy(h, s)
		if err != nil {
			return "", fmt.Errorf("after %d bytes: %w", count, err)
		}
		return fmt.Sprintf("%d %x", count, h.Sum(nil)), nil
	case "close":
		if err := want(1); err != nil {
			return "", err
		}
		if err := p.needConn(); err != nil {
			return "", err
		}
		code, err := strconv.ParseUint(args[1], 10, 64)
		if err != nil {
			return "", err
		}
		return "", p.conn.CloseWithError(quic.ApplicationErrorCode(code), strings.Join(args[2:], " "))
	case "wait-closed":
		if err := want(1); err != nil {
			return "", err
		}
		if err := p.needConn(); err != nil {
			return "", err
		}
		d, err := millis(args[1])
		if err != nil {
			return "", err
		}
		select {
		case <-p.conn.Context().Done():
		case <-time.After(d):
			return "", errors.New("timeout")
		}
		// Any call on the closed connection returns the error it closed with.
		_, cerr := p.conn.AcceptStream(context.Background())
		var app *quic.ApplicationError
		if errors.As(cerr, &app) {
			return fmt.Sprintf("app remote=%t code=%d reason=%s", app.Remote, app.ErrorCode,
				app.ErrorMessage), nil
		}
		return fmt.Sprintf("other %v", cerr), nil
	}
	return "", fmt.Errorf("unknown command %q", args[0])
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
	return &tls.Config{
		MinVersion:   tls.VersionTLS13,
		Certificates: []tls.Certificate{pair},
		RootCAs:      pool,
		ClientCAs:    pool,
		ClientAuth:   tls.RequireAndVerifyClientCert,
		ServerName:   meshName,
		NextProtos:   []string{meshName},
	}, nil
}

func main() {
	caFile := flag.String("ca", "", "mesh CA certificate (PEM)")
	certFile := flag.String("cert", "", "own certificate (PEM)")
	keyFile := flag.String("key", "", "own private key (PEM)")
	flag.Parse()
	tlsConf, err := loadTLS(*caFile, *certFile, *keyFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, "quic_peer:", err)
		os.Exit(2)
	}
	p := &peer{
		tls: tlsConf,
		quic: &quic.Config{
			HandshakeIdleTimeout:    10 * time.Second,
			MaxIdleTimeout:          30 * time.Second,
			EnableDatagrams:         true,
			DisablePathMTUDiscovery: true, // a fixed packet size keeps "full size" fixed
		},
		streams: map[int64]quic.Stream{},
	}
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<16), 1<<24)
	for in.Scan() {
		args := strings.Fields(in.Text())
		if len(args) == 0 {
			continue
		}
		if args[0] == "quit" {
			break
		}
		out, err := p.run(args)
		if err != nil {
			fmt.Printf("err %s\n", strings.ReplaceAll(err.Error(), "\n", " "))
		} else if out == "" {
			fmt.Println("ok")
		} else {
			fmt.Printf("ok %s\n", out)
		}
	}
	if p.conn != nil {
		p.conn.CloseWithError(0, "peer quit")
	}
}
